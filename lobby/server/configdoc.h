// The configuration reference, rendered from the key table (configkeys.h)
// as the two documents the tree ships: docs/configuration.md and the man
// page natbridged.ini(5). scripts/docs.sh writes them with the
// natbridge-configdoc tool; a test compares the files with these
// renderings, so a key's row and its pages never drift apart.
//
// Pure functions of constant data; any thread.
#ifndef NB_LOBBY_SERVER_CONFIGDOC_H
#define NB_LOBBY_SERVER_CONFIGDOC_H

#include <string>

std::string RenderConfigMarkdown();
std::string RenderConfigManPage();

#endif
