// bench_forms: an attacker's form body, "k1=v&k2=v&..." with 1.6 million
// fields (about 16 MiB), decoded by DecodeFormFields under the web server's
// cap (refused) and without one, beside the field set alone (the same names
// and values put into a CAssocArray, no decoding: the floor of any decoder
// that fills one), the same pieces under 100 names (the decoding itself,
// the set staying small) and the old DecodeURL chain; then what the cap
// still lets through: 10000 fields of long values, one value of 16 MiB.
// Each row runs in a child process of its own, so its figures are its own:
// the processor time of the call (user + system; wall clock beside it, as
// other load on the machine stretches it), peak = VmHWM less VmRSS before
// the call (the body is already resident), held = VmRSS after less before
// (the result), both also as multiples of the body. The old chain runs on a
// tenth of the body (160000 fields) beside the new decoder on the same tenth,
// unless --old-full asks for the whole body (over 10 s and gigabytes).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "common/src/network/formdecode.h"
#include "common/src/network/webserver.h"

namespace {

typedef CAssocArray<CString, CString> Fields;

const int kFields = 1600000;

// "k1=v&k2=v&...", the names repeating after `names` of them.
std::string Body(int fields, int names = INT_MAX) {
    std::string body;
    body.reserve(static_cast<size_t>(fields) * 11);
    for (int i = 1; i <= fields; i++) {
        if (i > 1) body += '&';
        body += "k" + std::to_string((i - 1) % names + 1) + "=v";
    }
    return body;
}

// count fields "k<i>=" with values of "v%2B" repeated, about bytes in all.
std::string LongFields(int count, size_t bytes) {
    std::string body;
    body.reserve(bytes + 64);
    size_t each = bytes / static_cast<size_t>(count);
    for (int i = 1; i <= count; i++) {
        size_t end = body.size() + each;
        body += (i > 1 ? "&k" : "k") + std::to_string(i) + "=";
        while (body.size() + 4 <= end) body += "v%2B";
    }
    return body;
}

long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    }
    return -1;
}

double CpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double seconds = 0;  // wall clock
    double cpu = 0;
    long peakKiB = -1;  // -1: the peak could not be reset
    long heldKiB = 0;
    int count = 0;      // entries, or -1 when refused
};

// Runs decode repeat times in a child process; its figures (time per run).
Figures Measure(const std::function<int()>& decode, int repeat) {
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        close(fds[0]);
        Figures f;
        std::ofstream refs("/proc/self/clear_refs");
        refs << "5\n";  // resets VmHWM to the resident size
        refs.flush();
        bool reset = static_cast<bool>(refs);
        long before = StatusKiB("VmRSS:");
        double cpu = CpuSeconds();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeat; i++) f.count = decode();
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeat;
        f.cpu = (CpuSeconds() - cpu) / repeat;
        f.peakKiB = reset ? StatusKiB("VmHWM:") - before : -1;
        f.heldKiB = StatusKiB("VmRSS:") - before;
        if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_forms: a row failed\n");
        exit(1);
    }
    return f;
}

void Row(const char* name, const std::string& body, const std::function<int()>& decode, int repeat = 1) {
    Figures f = Measure(decode, repeat);
    double bodyKiB = static_cast<double>(body.size()) / 1024.0;
    std::string result = f.count < 0 ? "refused" : std::to_string(f.count) + " fields";
    std::string peak = "peak n/a";
    if (f.peakKiB >= 0) peak = Sprintf("peak %6.1f MiB (%4.1fx)", f.peakKiB / 1024.0, f.peakKiB / bodyKiB).Ptr();
    printf("%-34s %5.1f MiB  cpu %8.2f ms (wall %8.2f)  %s  held %6.1f MiB (%4.1fx)  %s\n", name, bodyKiB / 1024.0,
           f.cpu * 1000, f.seconds * 1000, peak.c_str(), f.heldKiB / 1024.0, f.heldKiB / bodyKiB, result.c_str());
    fflush(stdout);
}

// Each row's result outlives the clock (its child exits without freeing it):
// tearing a million entries down is not decoding.
Fields& Result() { return *new Fields(); }

int DecodeNew(const std::string& body, int maxFields) {
    Fields& fields = Result();
    return DecodeFormFields(body.data(), body.size(), fields, maxFields) ? fields.Count() : -1;
}

// What the web server did: a narrow copy cut at the first zero byte, then
// the replacement chain.
int DecodeOld(const std::string& body) {
    Fields& fields = Result();
    DecodeURL(CString(std::string(body.data(), strnlen(body.data(), body.size())).c_str()), fields);
    return fields.Count();
}

int FillOnly(int count) {
    Fields& fields = Result();
    char name[16];
    for (int i = 1; i <= count; i++) {
        snprintf(name, sizeof name, "k%d", i);
        fields[CString(name)] = CString("v");
    }
    return fields.Count();
}

}  // namespace

int main(int argc, char** argv) {
    bool oldFull = argc > 1 && strcmp(argv[1], "--old-full") == 0;
    const std::string body = Body(kFields);
    const std::string tenth = Body(kFields / 10);
    printf("bench_forms: %d fields \"k1=v&k2=v&...\" in %zu bytes; cap WEB_MAX_FORM_FIELDS = %d\n", kFields,
           body.size(), WEB_MAX_FORM_FIELDS);
    Row("new, capped (mean of 1000 calls)", body, [&] { return DecodeNew(body, WEB_MAX_FORM_FIELDS); }, 1000);
    Row("new, no cap", body, [&] { return DecodeNew(body, INT_MAX); });
    Row("field set alone (no decoding)", body, [&] { return FillOnly(kFields); });
    // The same pieces under 100 names: the decoding with a small set.
    const std::string repeated = Body(kFields, 100);
    Row("new, no cap, 100 names", repeated, [&] { return DecodeNew(repeated, INT_MAX); });
    Row("new, no cap, a tenth", tenth, [&] { return DecodeNew(tenth, INT_MAX); });
    if (oldFull) {
        Row("old DecodeURL", body, [&] { return DecodeOld(body); });
    } else {
        Row("old DecodeURL, a tenth", tenth, [&] { return DecodeOld(tenth); });
    }
    // What the cap still lets through: its count of fields, long values.
    const std::string capped = LongFields(WEB_MAX_FORM_FIELDS, body.size());
    const std::string single = LongFields(1, body.size());
    Row("new, 10000 fields of 1.6 KiB", capped, [&] { return DecodeNew(capped, WEB_MAX_FORM_FIELDS); });
    Row("old DecodeURL, 10000 of 1.6 KiB", capped, [&] { return DecodeOld(capped); });
    Row("new, one value of 16 MiB", single, [&] { return DecodeNew(single, WEB_MAX_FORM_FIELDS); });
    Row("old DecodeURL, one of 16 MiB", single, [&] { return DecodeOld(single); });
    return 0;
}
