/* A stand-in program for tests that start another program: it writes what it was started with
 * (arguments, process, session, open descriptors and where they lead) to "probe-record.txt"
 * beside its own file, all at once by a rename, so a reader never sees half of it. */
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (!slash) return 1;
    *slash = '\0';
    char tmp[PATH_MAX + 32], done[PATH_MAX + 32];
    snprintf(tmp, sizeof tmp, "%s/probe-record.tmp", self);
    snprintf(done, sizeof done, "%s/probe-record.txt", self);

    /* Descriptors first, before this program opens any of its own. */
    char lines[64][PATH_MAX + 16];
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 1;
    int own = dirfd(d);
    struct dirent* e;
    while ((e = readdir(d)) && count < 64) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd == own) continue;
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t t = readlink(link, target, sizeof target - 1);
        target[t > 0 ? t : 0] = '\0';
        snprintf(lines[count++], sizeof lines[0], "fd %d %s", fd, target);
    }
    closedir(d);

    FILE* out = fopen(tmp, "w");
    if (!out) return 1;
    for (int i = 0; i < argc; ++i) fprintf(out, "arg %s\n", argv[i]);
    fprintf(out, "pid %ld\nsid %ld\n", (long)getpid(), (long)getsid(0));
    for (int i = 0; i < count; ++i) fprintf(out, "%s\n", lines[i]);
    if (fclose(out) != 0) return 1;
    return rename(tmp, done) == 0 ? 0 : 1;
}
