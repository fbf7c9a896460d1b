// Test support: scratch directories under the system's temporary directory,
// removed with everything in them. Header-only, for tests, fuzz targets and
// benchmarks alike.
#ifndef NB_TESTS_SUPPORT_TEMPDIR_H
#define NB_TESTS_SUPPORT_TEMPDIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// $TMPDIR, or /tmp.
inline std::string TempBase() {
    const char* base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A fresh directory TempBase()/prefix-XXXXXX; "" on failure.
inline std::string MakeTempDir(const char* prefix = "natbridge-test") {
    std::string pattern = TempBase() + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

// Deletes a directory tree made by MakeTempDir; anything outside the
// temporary directory is left alone. What cannot be removed stays: a test's
// leftovers are no failure.
inline void RemoveTree(const std::string& dir) {
    std::string base = TempBase() + "/";
    if (dir.size() <= base.size() || dir.compare(0, base.size(), base) != 0) return;
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

// A scratch directory for one scope.
class CTempDir {
public:
    CTempDir() : m_Path(MakeTempDir()) {}
    ~CTempDir() { RemoveTree(m_Path); }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_Path; }
    // The path of name inside it.
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

#endif
