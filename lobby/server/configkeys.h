// The keys of "natbridged.ini": one row per key the daemon reads, with its
// default, its range, what it does and what SIGHUP does with it. The
// reference pages (docs/configuration.md, natbridged.ini(5)) are rendered
// from these rows (configdoc.h), and the daemon reads every key through
// ConfigValue, which refuses a key without a row: a key cannot be added to
// the code without its documentation.
//
// Constant data; ConfigValue reads g_INI, which the main thread fills before
// any server starts; afterwards only the main thread writes it (a reload
// takes in the keys applied at once).
#ifndef NB_LOBBY_SERVER_CONFIGKEYS_H
#define NB_LOBBY_SERVER_CONFIGKEYS_H

#include "common/src/datatypes/string.h"
#include "common/src/iniparser.h"

// One key. Texts are plain sentences; `code` marks a literal (a value, a
// key, a log line), which both renderings set apart.
struct ConfigKey_t {
    const char* section;       // "ProxyServer", "Status", "Lobby"
    const char* name;          // as written in the file
    const char* defaultValue;  // what an absent or empty key means
    const char* range;         // the values taken
    const char* text;          // what it does
    const char* reload;        // what SIGHUP does with it
};

// A section of the file, in the order of the reference.
struct ConfigSection_t {
    const char* name;
    const char* text;  // what the section is for
};

extern const ConfigKey_t g_ConfigKeys[];
extern const int g_ConfigKeyCount;
extern const ConfigSection_t g_ConfigSections[];
extern const int g_ConfigSectionCount;

// The value of section/key in g_INI without its surrounding blanks ("" when
// absent). A key without a row above is a programming error: fatal.
CString ConfigValue(const char* section, const char* key);
// The same from another document (a reload's fresh one).
CString ConfigValue(const IniDocument_t& doc, const char* section, const char* key);

// What SIGHUP does with row i: true when the running relay takes a new value
// at once (its reload text starts with "yes"), false when it needs a restart.
// A row marked so must be applied by CRelayDaemon::Reload, which logs it as
// reloaded.
bool ConfigKeyIsLive(int i);

class CAddressRanges;
// section's "ProxyProtocol" and "ProxyProtocolFrom": *pFrom the balancers'
// addresses, or empty when the protocol is off. False, with one "Error:"
// line logged, for a value that is not 0 or 1, or on without a good list.
bool ConfigProxyProtocol(const char* section, CAddressRanges* pFrom);

// The row of section/key, or -1.
int FindConfigKey(const char* section, const char* key);

// Test seam: whether ConfigValue was asked for row i since the process
// started (any thread; relaxed).
bool ConfigKeyWasRead(int i);

#endif
