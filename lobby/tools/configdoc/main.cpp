// natbridge-configdoc: prints the configuration reference rendered from the
// key table, as markdown (docs/configuration.md) or as the man page
// natbridged.ini(5). scripts/docs.sh runs it; nothing installs it.
#include <cstdio>
#include <cstring>
#include <string>

#include "lobby/server/configdoc.h"

int main(int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[1], "md") != 0 && strcmp(argv[1], "man") != 0)) {
        fprintf(stderr, "usage: natbridge-configdoc md|man\n");
        return 2;
    }
    std::string text = strcmp(argv[1], "md") == 0 ? RenderConfigMarkdown() : RenderConfigManPage();
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
