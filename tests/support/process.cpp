/*
 * Runs a program as a forked child whose standard output and error go to a file in its directory,
 * then polls that file, the child's exit status or its /proc status entry every few milliseconds
 * until a deadline. Start must come first: it sets the output path and pid that every other
 * CTestProcess method reads. WaitExit reaps the child and clears the pid; otherwise the destructor
 * kills and reaps it. Beside it sit popen-based commands, whole-file reads and writes, and a
 * parser of the kernel's TCP tables.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

std::string RunCommand(const std::string& command, int* pStatus) {
    std::string out;
    // Standard error is discarded, so only standard output is returned; timeout bounds a command
    // that hangs.
    FILE* f = popen(("timeout 60 " + command + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    int status = f ? pclose(f) : -1;
    // Anything but a normal exit, such as a command ended by a signal, reports -1.
    if (pStatus) *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

CTestProcess::~CTestProcess() {
    if (m_Pid > 0) {
        // A blocking waitpid after SIGKILL leaves no zombie child behind the object.
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
}

bool CTestProcess::Start(const std::string& program, const std::string& dir,
                         const std::vector<std::pair<std::string, std::string>>& env) {
    // Set before the fork so the parent's Output reads the file the child creates.
    m_OutputPath = dir + "/.process-output.txt";
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int fd = open(m_OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit status 127 marks a child that could not open its output, enter dir or exec program;
        // Start still returns true, so only WaitExit shows it.
        if (fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        for (auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        // The daemon must start with the default dispositions a shell gives it.
        signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives exec, so it is emptied here.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    m_Pid = pid;
    return true;
}

bool CTestProcess::WaitForOutput(const std::string& text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check so text written during the final sleep still counts.
    return Output().find(text) != std::string::npos;
}

std::string CTestProcess::Output() const { return ReadFile(m_OutputPath); }

void CTestProcess::Signal(int signo) {
    if (m_Pid > 0) kill(m_Pid, signo);
}

int CTestProcess::WaitExit(int timeoutMs) {
    if (m_Pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_Pid, &status, WNOHANG);
        if (r == m_Pid) {
            m_Pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // A child killed by signal 9 gives 137.
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
            m_Pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool CTestProcess::WaitUntilCatching(int signo, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // If the process is gone the read is empty and the loop runs to the deadline.
    const std::string path = "/proc/" + std::to_string(m_Pid) + "/status";
    for (;;) {
        std::string status = ReadFile(path);
        size_t at = status.find("SigCgt:");
        if (at != std::string::npos) {
            // Skips the 7 characters of "SigCgt:"; the hex mask has bit signo-1 per caught signal,
            // so SIGINT (2) is 0x2.
            unsigned long long caught = strtoull(status.c_str() + at + 7, nullptr, 16);
            if (caught & (1ull << (signo - 1))) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<TcpSocketRow_t> TcpSockets() {
    // "sl local_address rem_address st tx_queue:rx_queue ...", hex fields,
    // after a line of column titles.
    // IPv6 sockets (dual-stack listeners' connections among them) are in
    // tcp6, their addresses 32 hex digits long.
    std::vector<TcpSocketRow_t> rows;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string table = ReadFile(path);
        // Starting at the first newline skips the column titles; each pass parses the line after a
        // newline.
        for (size_t line = table.find('\n'); line != std::string::npos && line + 1 < table.size();
             line = table.find('\n', line + 1)) {
            TcpSocketRow_t row;
            // Only the hex ports and queues are kept; a line yielding fewer than four values is
            // skipped.
            if (sscanf(table.c_str() + line + 1, "%*d: %*x:%x %*x:%x %*x %lx:%lx", &row.localPort, &row.remotePort,
                       &row.sendQueue, &row.recvQueue) == 4) {
                rows.push_back(row);
            }
        }
    }
    return rows;
}

bool TcpQueuesEmpty(int port) {
    for (const TcpSocketRow_t& row : TcpSockets()) {
        // Matching the remote port too covers client sockets connected to port.
        bool ours = row.localPort == static_cast<unsigned int>(port) || row.remotePort == static_cast<unsigned int>(port);
        if (ours && (row.sendQueue || row.recvQueue)) return false;
    }
    return true;
}

