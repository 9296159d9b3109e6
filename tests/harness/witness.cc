/*
 * The suite's witness: started as the program under test would be, it
 * reports what it was given, "descriptor N" for each open descriptor, in
 * order, then "environment NAME=VALUE" for each setting, in order, on
 * standard output.  Only C headers: behind an emulator and in a guest it
 * is built as the shipped build is, on musl, so that it runs wherever
 * that build does.
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern char** environ;

static int
ascending(const void* a, const void* b)
{
	return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

static int
alphabetical(const void* a, const void* b)
{
	return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

int
main()
{
	DIR* listing = opendir("/proc/self/fd");
	if (listing == nullptr) {
		perror("witness: /proc/self/fd");
		return 2;
	}
	int open[1024], count = 0;
	for (dirent* entry; (entry = readdir(listing)) != nullptr && count < 1024;) {
		int fd = atoi(entry->d_name);
		if (entry->d_name[0] != '.' && fd != dirfd(listing))
			open[count++] = fd;
	}
	qsort(open, count, sizeof open[0], ascending);
	for (int i = 0; i < count; i++)
		printf("descriptor %d\n", open[i]);
	int settings = 0;
	while (environ[settings] != nullptr)
		settings++;
	qsort(environ, settings, sizeof environ[0], alphabetical);
	for (int i = 0; i < settings; i++)
		printf("environment %s\n", environ[i]);
	return fflush(stdout) == 0 ? 0 : 1;
}
