// Linux implementation of the OS layer's figures of the running process, read
// from /proc/self: resident memory and open descriptors. Each reports -1 when
// /proc cannot tell (not mounted, or a read fails); no locks, any thread.
#include "common/src/osutils.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

int64_t OS_GetResidentBytes() {
    int64_t bytes = -1;
    // statm: total and resident size in pages.
    if (FILE* f = fopen("/proc/self/statm", "re")) {
        unsigned long long size = 0, resident = 0;
        if (fscanf(f, "%llu %llu", &size, &resident) == 2)
            bytes = static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
        fclose(f);
    }
    return bytes;
}

int64_t OS_GetOpenFileCount() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int64_t count = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') count++;
    closedir(d);
    // The listing's own descriptor was one of them.
    return count - 1;
}
