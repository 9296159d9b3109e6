# The rows of make check, the table that people edit: each row a kernel
# and CPU that the suite runs on, with what it proves in words, ABOUT;
# its KIND, which says how it starts (host-kernel: on this machine's
# kernel, under EMULATOR where the row names one; guest-kernel: Debian
# RELEASE's FLAVOUR kernel, or the row's KERNEL where it is given one,
# booted under qemu-system-i386 as CPU); its BUILDS; and the CASES that
# run there (a GoogleTest filter).  A row that names no BUILDS or CASES
# has its kind's.  A kind's rules are its room's: tests/harness/ and
# tests/guest/.
#
# The file is the same wherever it runs, so its facts are read on the
# host; the other rows run what a kernel or a CPU can change.  Under
# qemu-i386 a tracer would see the emulator, so the system calls are left
# to the kernels.  A guest row's kernel must be its own: a release
# KERNEL_ABI-N-FLAVOUR; a 686-pae row's must also use no-execute and
# fault on code in a user page not mapped executable, unless the row
# declares, in KNOWN_NX_FAULT, what was seen instead: that known fault is
# a TODO while the case sees it, and fails the row once the kernel faults
# as it should.  When the archive stops serving a row's release, the row
# fails and says so: retiring it is deleting its block and its name in
# ROWS.
FILE_CASES = File.*:ShippedFile.*:FileInstructions.*
TRACED_CASES = SystemCalls.*
KERNEL_CASES = Kernel.*
GUEST_CASES = Guest.*
NO_EXECUTE_CASES = Kernel.UsesNoExecute:Kernel.FaultsOnANonExecutablePage
# What the harness itself does on this machine's kernel, with no emulator
# in it, which an emulated CPU cannot change: the host row runs it.
LAUNCH_CASES = EnvironmentLimit.*:Launch/CloseRangeRefusedTest.*:Launch/FailedExecTest.*:Launch.EndsAGrandchildLeftBehind
ROWS = host i486 pentium debian12-686 debian12-686-pae debian11-686-pae

host-kernel.BUILDS = i386
host-kernel.CASES = -$(FILE_CASES):$(TRACED_CASES):$(KERNEL_CASES):$(GUEST_CASES):$(LAUNCH_CASES)
guest-kernel.BUILDS = i386
guest-kernel.CASES = -$(FILE_CASES)

host.KIND = host-kernel
host.ABOUT = This machine's kernel: the whole suite, the files' facts and the \
	system calls among it, but the guests' own cases.
host.BUILDS = $(BUILDS)
host.CASES = -$(KERNEL_CASES):$(GUEST_CASES)

i486.KIND = host-kernel
i486.ABOUT = An emulated i486, under qemu-i386: the behaviour, on the oldest \
	CPU that b must run on.
i486.EMULATOR = qemu-i386 -cpu 486

pentium.KIND = host-kernel
pentium.ABOUT = An emulated Pentium, under qemu-i386: the behaviour, on a CPU \
	without the i686's instructions.
pentium.EMULATOR = qemu-i386 -cpu pentium

# pentium2: the oldest model that the 686 kernel accepts; it needs the
# i686's cmov, and stops at once on a Pentium.  It has no NX.
debian12-686.KIND = guest-kernel
debian12-686.ABOUT = Debian 12's 686 kernel on a Pentium II, under \
	qemu-system-i386: its release and flavour, the behaviour and the system \
	calls, on the platform b is for; the CPU has no NX.
debian12-686.RELEASE = bookworm
debian12-686.FLAVOUR = 686
debian12-686.KERNEL_ABI = 6.1.0
debian12-686.CPU = pentium2
debian12-686.BUILDS = i386 i386-glibc
debian12-686.CASES = -$(FILE_CASES):$(NO_EXECUTE_CASES)

# The flavour that Debian's installer gives every CPU with PAE, here on a
# Core Duo: 32-bit only, with PAE and NX, so that the kernel uses
# no-execute.
debian12-686-pae.KIND = guest-kernel
debian12-686-pae.ABOUT = Debian 12's 686-pae kernel on a Core Duo: as \
	debian12-686, and what the kernel says of NX and does with it.
debian12-686-pae.RELEASE = bookworm
debian12-686-pae.FLAVOUR = 686-pae
debian12-686-pae.KERNEL_ABI = 6.1.0
debian12-686-pae.CPU = coreduo
debian12-686-pae.KNOWN_NX_FAULT = its kernel says that NX protection is \
	active, yet runs code from a user page mapped read and write only \
	(seen under the emulation of qemu, where the 5.10 of Debian 11 faults)

# The oldest release whose i386 kernels the archive still serves.
debian11-686-pae.KIND = guest-kernel
debian11-686-pae.ABOUT = Debian 11's 686-pae kernel, the oldest release that \
	the archive serves, on a Core Duo: as debian12-686, and that NX is \
	active and faults on code in a user page not mapped executable.
debian11-686-pae.RELEASE = bullseye
debian11-686-pae.FLAVOUR = 686-pae
debian11-686-pae.KERNEL_ABI = 5.10.0
debian11-686-pae.CPU = coreduo
