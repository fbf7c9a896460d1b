#include "common/src/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"

int g_DebugLevel = 0;
// Set on the main thread, read by every logging one.
static std::atomic<bool> g_LogInitialized{false};
static std::atomic<bool> g_LogToStdOut{true};
static char g_LogFileName[1024] = "";
static std::atomic<LogFn_t> g_pLogFn{nullptr};
static std::atomic<bool> g_TimeStamp{true};

// The file is kept open for appending; every line is one write(2), so lines
// from several threads never tear and no lock is held while the system call
// runs. Its descriptor number never changes once made (a reopen dup2s the
// new file onto it), so a writer can never hit a descriptor that was closed
// and reused meanwhile. At most every kLogCheckMs one writer looks whether
// the path still names the open file, and opens it anew when the file was
// deleted or moved: that takes effect within kLogCheckMs.
static const unsigned int kLogCheckMs = 100;
static std::atomic<int> s_LogFd{-1};
static std::atomic<bool> s_FileOn{false};
static std::atomic<bool> s_Checking{false};      // one writer (or Log_Init/Log_Off) owns the fields below
static std::atomic<unsigned int> s_CheckTick{0};
static dev_t s_LogDev = 0;
static ino_t s_LogIno = 0;

// Writes the whole of text to fd, across short writes and EINTR.
static void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

static void TakeCheck() {
    bool expected = false;
    while (!s_Checking.compare_exchange_weak(expected, true, std::memory_order_acquire)) expected = false;
}

// Opens g_LogFileName onto the log's descriptor. s_Checking held.
static bool OpenLogFile() {
    int fd = open(g_LogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    int current = s_LogFd.load(std::memory_order_relaxed);
    if (current < 0) {
        s_LogFd.store(fd, std::memory_order_release);
    } else {
        while (dup2(fd, current) < 0 && errno == EINTR) {
        }
        close(fd);
    }
    struct stat st;
    if (fstat(s_LogFd.load(std::memory_order_relaxed), &st) == 0) {
        s_LogDev = st.st_dev;
        s_LogIno = st.st_ino;
    }
    return true;
}

// Reopens the file when its path no longer names it. Called per line; does
// work at most every kLogCheckMs, by one thread, and never waits.
static void CheckLogFile() {
    unsigned int now = OS_GetTickCount();
    if (now - s_CheckTick.load(std::memory_order_relaxed) < kLogCheckMs) return;
    bool expected = false;
    if (!s_Checking.compare_exchange_strong(expected, true, std::memory_order_acquire)) return;
    s_CheckTick.store(now, std::memory_order_relaxed);
    struct stat st;
    if (s_FileOn.load(std::memory_order_relaxed) &&
        (stat(g_LogFileName, &st) != 0 || st.st_dev != s_LogDev || st.st_ino != s_LogIno))
        OpenLogFile();
    s_Checking.store(false, std::memory_order_release);
}

// Serialises the callback's lines. Recursive, so a fatal assertion raised
// inside a callback (or by the mutex calls themselves) can still log. OS mutexes work before OS_Init and after
// OS_DeInit. Made on first use, never destroyed: logging may run during exit.
static HMutex LogLock() {
    static HMutex s_hLock = OS_MutexCreate(MT_RECURSIVE);
    return s_hLock;
}

bool Log_Init(const char* file, bool toStdout, LogFn_t pLogFn) {
    OS_ASSERTMSG(!g_LogInitialized, "Log_Init called twice");
    if (file) {
        OS_ASSERTMSG(strlen(file) < sizeof(g_LogFileName), "log file name too long");
        TakeCheck();
        strcpy(g_LogFileName, file);
        // Created empty, then held open for appending.
        int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        bool ok = fd >= 0 && OpenLogFile();
        if (fd >= 0) close(fd);
        s_FileOn.store(ok, std::memory_order_release);
        s_CheckTick.store(OS_GetTickCount(), std::memory_order_relaxed);
        s_Checking.store(false, std::memory_order_release);
        if (!ok) return false;
    }
    g_LogToStdOut = toStdout;
    g_LogInitialized = true;
    g_pLogFn = pLogFn;
    return true;
}

void Log_Off() {
    g_LogToStdOut = false;
    g_LogInitialized = false;
    g_pLogFn = nullptr;
    // The descriptor stays (a late writer must not find it reused); it lets
    // go of the file by pointing at /dev/null until the next Log_Init.
    TakeCheck();
    s_FileOn.store(false, std::memory_order_release);
    int current = s_LogFd.load(std::memory_order_relaxed);
    int null = current >= 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (null >= 0) {
        while (dup2(null, current) < 0 && errno == EINTR) {
        }
        close(null);
    }
    s_Checking.store(false, std::memory_order_release);
}

void Log_SetCallback(LogFn_t pLogFn) { g_pLogFn = pLogFn; }

void Log_SetTimeStamp(bool state) { g_TimeStamp = state; }

void Log_SetLevel(int level) {
    g_DebugLevel = level;
    Log_PrintAll("Changing debug level to %d", level);
}

void Log_Print(int /*level*/, const char* group, const char* str) {
    CVector<CString> lines = CString(str).Split("\n");
    for (int i = 0; i < lines.Count(); i++) Log_Out(lines[i], group);
}

void Log_Out(const char* buf, const char* group) {
    size_t length = strlen(buf);
    char* line = static_cast<char*>(OS_Malloc(static_cast<unsigned int>(length + 100)));
    line[0] = 0;
    if (g_TimeStamp) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        snprintf(line, 100, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
    }
    strcat(line, buf);
    size_t lineLength = strlen(line);
    line[lineLength++] = '\n';

    if (g_LogInitialized && s_FileOn.load(std::memory_order_acquire)) {
        CheckLogFile();
        WriteAll(s_LogFd.load(std::memory_order_acquire), line, lineLength);
    }
    if (g_LogToStdOut) {
        // Whatever stdio holds goes first, so the order of output stays.
        fflush(stdout);
        WriteAll(STDOUT_FILENO, line, lineLength);
    }
    if (g_pLogFn.load()) {
        // The callback is the application's: it gets the lines one at a time.
        CScopedLock lock(LogLock());
        LogFn_t pLogFn = g_pLogFn.load();
        if (pLogFn) pLogFn(buf, group);
    }
    OS_Free(line);
}
