// Test support: a throw-away certificate authority and certificates
// (scripts/testcerts.sh) in a scratch directory, made once per test process
// and removed at its exit. File names as the script lists them ("ca.pem",
// "server.pem", "expired.key", ...).
#ifndef NB_TESTS_SUPPORT_TLSCERTS_H
#define NB_TESTS_SUPPORT_TLSCERTS_H

#include <string>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

// The directory's path joined with name; the certificates are made on the
// first call (fatal to the test process if openssl fails).
inline std::string TestCert(const std::string& name) {
    static CTempDir s_dir;
    static bool s_made = [] {
        int status = -1;
        RunCommand("bash " NB_SOURCE_DIR "/scripts/testcerts.sh " + s_dir.Path(), &status);
        return status == 0;
    }();
    if (!s_made) abort();
    return s_dir / name;
}

#endif
