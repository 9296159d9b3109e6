/*
 * The guest's first PID 1: waits until the machine hands it a run through
 * QEMU's fw_cfg device, files named opt/b/run (a seed, the time, and the
 * host's account of how the machine came to be: booted or restored) and
 * opt/b/files (a newc cpio archive: the harness, the build, its
 * settings), seeds the kernel's
 * random generator, credited, so that it is ready at once instead of a
 * second later under emulation, and reseeds it, sets the clock, unpacks
 * the archive into /, gives back all that it took and execs the harness
 * as PID 1, as the kernel would have started it.
 *
 * The host may save the machine while it waits and restore it for each
 * run, with new files: so the loader names its own build on the console
 * as it waits and as it takes a run, and the host checks that the
 * restored one is the build it expects.  A machine that is to be saved is
 * handed opt/b/hold too: the loader then waits for a line on the console,
 * the host's word on the save; a restored one, handed no hold, goes on.
 * What it says and is given is in protocol.h.
 *
 * Only C headers: it is built as the shipped build is, on musl.  The
 * table of the snapshots' faults builds it with one of its own defines
 * too: B_LOADER_KEEPS_IOPL, B_LOADER_HANGS_WHEN_RESTORED.
 */
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "protocol.h"

extern char** environ;

namespace {

// From the kernel's <linux/random.h>, which musl's headers leave out.
struct RandPoolInfo {
	int entropy_count;
	int buf_size;
};
constexpr unsigned long kRndAddEntropy = _IOW('R', 0x03, int[2]);
constexpr unsigned long kRndReseedCrng = _IO('R', 0x07);

using protocol::kFilesFile, protocol::kHoldFile, protocol::kRunFile;

[[noreturn]] void Fail(const char* what) {
	fprintf(stderr, "%s%s: %s\n", protocol::kLoaderFailed, what, strerror(errno));
	for (;;)
		pause();
}

// fw_cfg as QEMU documents it for x86: a 16-bit selector port, a data
// port, and a DMA address register written as two big-endian halves, the
// low one starting the transfer.
constexpr uint16_t kSelector = 0x510, kData = 0x511, kDmaHigh = 0x514, kDmaLow = 0x518;
constexpr uint16_t kSignatureKey = 0x0000, kFeaturesKey = 0x0001, kDirectoryKey = 0x0019;
constexpr uint32_t kDmaError = 0x01, kDmaRead = 0x02, kDmaSelect = 0x08;
constexpr uint32_t kFeatureDma = 0x02;

uint32_t Big32(const unsigned char* bytes) {
	return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void ReadData(uint16_t key, void* into, size_t size) {
	outw(key, kSelector);
	for (size_t i = 0; i < size; i++)
		static_cast<unsigned char*>(into)[i] = inb(kData);
}

struct Entry {
	uint32_t size;
	uint16_t key;
};

// The file of that name in fw_cfg's directory, size 0 when there is none.
Entry Find(const char* name) {
	unsigned char count[4];
	ReadData(kDirectoryKey, count, sizeof count);
	for (uint32_t i = 0; i < Big32(count); i++) {
		unsigned char record[64];
		for (unsigned char& byte : record)
			byte = inb(kData);
		if (strncmp(reinterpret_cast<char*>(record + 8), name, 56) == 0)
			return {Big32(record), static_cast<uint16_t>(record[4] << 8 | record[5])};
	}
	return {0, 0};
}

// Where each of PAGES pages of this process's memory from MEMORY is in
// the machine's, each locked in place.
void PhysicalAddresses(unsigned char* memory, size_t pages, uint64_t* addresses) {
	int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
	off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(memory) / 4096) * 8;
	ssize_t size = static_cast<ssize_t>(pages * 8);
	if (pagemap < 0 || pread(pagemap, addresses, size, at) != size)
		Fail("/proc/self/pagemap");
	close(pagemap);
	for (size_t i = 0; i < pages; i++) {
		if (!(addresses[i] >> 63)) {
			errno = EFAULT;
			Fail("/proc/self/pagemap");
		}
		addresses[i] = (addresses[i] & ((uint64_t{1} << 55) - 1)) * 4096;
	}
}

struct DmaAccess {
	uint32_t control, length;
	uint64_t address;
};

// The whole of a file into locked pages, since the device writes to the
// machine's memory: a transfer for each run of pages that lie there side
// by side.
unsigned char* ReadFile(Entry file) {
	size_t pages = (file.size + 4095) / 4096 + 1;
	auto* memory = static_cast<unsigned char*>(mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE,
	                                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE | MAP_LOCKED,
	                                                -1, 0));
	auto* addresses = static_cast<uint64_t*>(malloc(pages * sizeof(uint64_t)));
	if (memory == MAP_FAILED || addresses == nullptr)
		Fail("the memory for a file");
	PhysicalAddresses(memory, pages, addresses);
	// The last page holds the transfer's own description.
	auto* access = reinterpret_cast<volatile DmaAccess*>(memory + (pages - 1) * 4096);
	for (size_t page = 0, done = 0; done < file.size;) {
		size_t run = 1;
		while (page + run < pages - 1 && addresses[page + run] == addresses[page] + run * 4096)
			run++;
		uint32_t length = file.size - done < run * 4096 ? file.size - done : run * 4096;
		uint32_t control = kDmaRead | (page == 0 ? kDmaSelect | uint32_t{file.key} << 16 : 0);
		access->control = __builtin_bswap32(control);
		access->length = __builtin_bswap32(length);
		access->address = __builtin_bswap64(addresses[page]);
		outl(__builtin_bswap32(static_cast<uint32_t>(addresses[pages - 1] >> 32)), kDmaHigh);
		outl(__builtin_bswap32(static_cast<uint32_t>(addresses[pages - 1])), kDmaLow);
		uint32_t left;
		while ((left = __builtin_bswap32(access->control)) & ~kDmaError) {
		}
		if (left & kDmaError) {
			errno = EIO;
			Fail("fw_cfg's DMA");
		}
		done += length;
		page += run;
	}
	free(addresses);
	return memory;
}

// The linker's build ID, in hex, from this program's own note.
int CopyBuildId(dl_phdr_info* info, size_t, void* hex) {
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr)& segment = info->dlpi_phdr[i];
		if (segment.p_type != PT_NOTE)
			continue;
		auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
		for (const unsigned char* end = at + segment.p_memsz; at + sizeof(ElfW(Nhdr)) <= end;) {
			auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
			const unsigned char* desc = at + sizeof *note + ((note->n_namesz + 3) & ~3u);
			if (note->n_type == NT_GNU_BUILD_ID && memcmp(at + sizeof *note, "GNU", 4) == 0) {
				for (uint32_t j = 0; j < note->n_descsz && j < 32; j++)
					sprintf(static_cast<char*>(hex) + 2 * j, "%02x", desc[j]);
				return 1;
			}
			at = desc + ((note->n_descsz + 3) & ~3u);
		}
	}
	return 0;
}

const char* BuildId() {
	static char hex[65] = "none";
	dl_iterate_phdr(CopyBuildId, hex);
	return hex;
}

double Uptime() {
	timespec now;
	clock_gettime(CLOCK_BOOTTIME, &now);
	return now.tv_sec + now.tv_nsec / 1e9;
}

uint32_t Hex(const char* digits) {
	char field[9] = {};
	memcpy(field, digits, 8);
	return static_cast<uint32_t>(strtoul(field, nullptr, 16));
}

void WriteAll(int fd, const unsigned char* bytes, size_t size) {
	while (size > 0) {
		ssize_t n = write(fd, bytes, size);
		if (n < 0 && errno != EINTR)
			Fail("write");
		bytes += n > 0 ? n : 0;
		size -= n > 0 ? n : 0;
	}
}

// A newc archive's directories and regular files, under /.
void Unpack(const unsigned char* archive, size_t size) {
	size_t at = 0;
	while (at + 110 <= size) {
		const char* header = reinterpret_cast<const char*>(archive + at);
		if (memcmp(header, "070701", 6) != 0) {
			errno = EINVAL;
			Fail("the archive");
		}
		uint32_t mode = Hex(header + 14), file_size = Hex(header + 54), name_size = Hex(header + 94);
		const char* name = header + 110;
		size_t data = (at + 110 + name_size + 3) & ~size_t{3};
		at = (data + file_size + 3) & ~size_t{3};
		if (strcmp(name, "TRAILER!!!") == 0)
			return;
		char path[4096];
		snprintf(path, sizeof path, "/%s", name[0] == '.' && name[1] == '/' ? name + 2 : name);
		if (strcmp(name, ".") == 0)
			continue;
		if (S_ISDIR(mode)) {
			if (mkdir(path, mode & 07777) != 0 && errno != EEXIST)
				Fail(path);
		} else if (S_ISREG(mode)) {
			int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
			if (fd < 0)
				Fail(path);
			WriteAll(fd, archive + data, file_size);
			close(fd);
		}
	}
}

// The seed goes into the generator as entropy, and the generator is
// reseeded from it; the time becomes the clock's: "SEED-HEX SECONDS".
// The lines after it, the host's account of the machine, go into /booted
// for the harness, with the host's word on the save, SAVED, and the
// loader's clock.
void TakeTheRun(const char* run, const char* saved, double waited_at) {
	constexpr size_t kSeedBytes = 32;
	alignas(RandPoolInfo) unsigned char seed[sizeof(RandPoolInfo) + kSeedBytes] = {};
	auto* info = reinterpret_cast<RandPoolInfo*>(seed);
	auto* bytes = seed + sizeof(RandPoolInfo);
	for (size_t i = 0; i < kSeedBytes; i++)
		sscanf(run + 2 * i, "%2hhx", &bytes[i]);
	info->entropy_count = 8 * kSeedBytes;
	info->buf_size = kSeedBytes;
	int random = open("/dev/urandom", O_WRONLY | O_CLOEXEC);
	if (random < 0 || ioctl(random, kRndAddEntropy, info) != 0 || ioctl(random, kRndReseedCrng) != 0)
		Fail("the random generator");
	close(random);
	timespec now = {static_cast<time_t>(strtoll(run + 2 * kSeedBytes + 1, nullptr, 10)), 0};
	if (clock_settime(CLOCK_REALTIME, &now) != 0)
		Fail("clock_settime");
	const char* account = strchr(run, '\n');
	account = account != nullptr ? account + 1 : "";
	FILE* booted = fopen(protocol::kBooted, "w");
	if (booted == nullptr || fputs(account, booted) < 0 ||
	    (*saved != '\0' && fprintf(booted, "%s\n", saved) < 0) ||
	    fprintf(booted, "%s=%.2f\n%s=%.2f\n", protocol::kWaitedAt, waited_at, protocol::kTakenAt, Uptime()) < 0 ||
	    fclose(booted) != 0)
		Fail(protocol::kBooted);
}

// What a PID 1 that the kernel started holds: no descriptor, no mount of
// its own making, no I/O privilege, every signal at its default and none
// blocked.
void GiveBack() {
#ifndef B_LOADER_KEEPS_IOPL
	if (iopl(0) != 0)
		Fail("iopl");
#endif
	for (int fd = 0; fd < 1024; fd++)
		close(fd);
	umount2("/proc", MNT_DETACH);
	umount2("/dev", MNT_DETACH);
	for (int signal = 1; signal < NSIG; signal++)
		::signal(signal, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Its own mounts and console, which GiveBack undoes, and the I/O ports.
void TakeWhatItNeeds() {
	mkdir("/dev", 0755);
	mkdir("/proc", 0555);
	if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) != 0 ||
	    mount("proc", "/proc", "proc", 0, nullptr) != 0)
		Fail("mount");
	int console = open("/dev/console", O_RDWR);
	for (int fd = 0; console >= 0 && fd < 3; fd++)
		dup2(console, fd);
	if (iopl(3) != 0)
		Fail("iopl");
	char signature[4], features[4];
	ReadData(kSignatureKey, signature, sizeof signature);
	ReadData(kFeaturesKey, features, sizeof features);
	if (memcmp(signature, "QEMU", 4) != 0 || !(static_cast<unsigned char>(features[0]) & kFeatureDma)) {
		errno = ENODEV;
		Fail("fw_cfg with DMA");
	}
}

// Until a run is handed in, and, for a machine being saved, the host
// says on the console how the save went, a line for the harness's words.
// The machine may be saved at any instruction here, and restored with
// other files, whose keys differ: so what it finds is never kept from one
// look to the next, and the run is looked up anew once it is to be taken.
Entry WaitForTheHost(char* saved, size_t size) {
	for (;;) {
		if (Find(kRunFile).size == 0) {
			usleep(10000);
			continue;
		}
		if (Find(kHoldFile).size == 0) {
#ifdef B_LOADER_HANGS_WHEN_RESTORED
			for (;;)
				pause();
#endif
			break;
		}
		pollfd console = {0, POLLIN, 0};
		if (poll(&console, 1, 10) == 1) {
			ssize_t n = read(0, saved, size - 1);
			saved[n > 0 ? n : 0] = '\0';
			saved[strcspn(saved, "\n")] = '\0';
			break;
		}
	}
	return Find(kRunFile);
}

void WaitForTheRun() {
	// Kept in memory, so that a restored machine still knows its boot's.
	double waited_at = Uptime();
	fprintf(stderr, "%s %s %.2f\n", protocol::kLoaderWaiting, BuildId(), waited_at);
	char saved[256] = "";
	Entry run = WaitForTheHost(saved, sizeof saved);
	fprintf(stderr, "%s %s %.2f\n", protocol::kLoaderTook, BuildId(), waited_at);
	char* said = reinterpret_cast<char*>(ReadFile(run));
	said[run.size] = '\0';
	TakeTheRun(said, saved, waited_at);
	// Ready by now, as the seed was credited: it blocks no more.
	unsigned char byte;
	while (getrandom(&byte, 1, 0) != 1)
		if (errno != EINTR)
			Fail("getrandom");
}

void UnpackTheFiles() {
	Entry files = Find(kFilesFile);
	if (files.size == 0) {
		errno = ENOENT;
		Fail(kFilesFile);
	}
	Unpack(ReadFile(files), files.size);
}

}  // namespace

int
main()
{
	TakeWhatItNeeds();
	WaitForTheRun();
	UnpackTheFiles();
	GiveBack();
	char* argv[] = {const_cast<char*>(protocol::kHarness), nullptr};
	execve(protocol::kHarness, argv, environ);
	Fail(protocol::kHarness);
}
