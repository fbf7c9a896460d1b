/*
 * Renders the configuration key table as two documents, a Markdown reference and a roff man page,
 * from the same file paragraphs, section texts and key rows. Both renderers walk the sections in
 * table order and, for each section, scan every key row and keep the rows whose section string
 * equals the section name. Keys therefore appear in table order within their section. Backtick
 * spans mark literals: the Markdown keeps the ticks, while Roff sets those spans in bold after
 * splitting the text with EachSpan. Nothing is kept between calls.
 */
#include "lobby/server/configdoc.h"

#include <cctype>

#include "lobby/server/configkeys.h"
#include "lobby/server/version.h"

namespace {

// The month the pages were last revised, for the man page's header.
const char* const kManDate = "December 2026";

// What the whole file is, in paragraphs (both renderings).
const char* const kFileText[] = {
    "The daemon reads `natbridged.ini` from its working directory at start-up, and again at SIGHUP. The Debian "
    "package keeps it as `/etc/natbridge/natbridged.ini`, linked from the working directory `/var/lib/natbridge`; "
    "`scripts/run.sh` copies the sample `etc/natbridged.ini` to `run/natbridged.ini` the first time.",
    "The syntax is INI: a section starts with `[Name]`, a key is `Name = value`, and lines starting with `;` or "
    "`#` are comments. Blanks around a value are ignored. Names are matched exactly (case counts). A key the "
    "daemon does not know is ignored.",
    "Without the file the daemon logs `Error: Unable to load natbridged.ini.` and exits with status 1. Every other "
    "start-up error is one line starting with `Error:`, and exit status 1.",
    "SIGHUP (`systemctl reload natbridge`) reads the file again and applies at once every key whose SIGHUP column "
    "says yes, on the clients already connected too, dropping nobody; each changed key is logged once. A changed key "
    "that needs a restart (`systemctl restart natbridge`) is named in a warning and keeps its running value. A file "
    "that cannot be read or holds one unusable value changes nothing and logs one warning. The same SIGHUP reads "
    "the TLS certificate and key files named by `TLSCert` and `TLSKey` again, so renewed certificates need no "
    "restart.",
};

// Used only in the Markdown footer; the man page writes its SEE ALSO lines in roff directly.
const char* const kSeeAlso = "natbridge(8), natbridge-probe(1)";

// Splits text at `code` spans: even pieces are prose, odd ones code.
template <typename Emit>
void EachSpan(const std::string& text, Emit emit) {
    // Pieces alternate prose and code, starting with prose. Tracing "a `b` c" emits ("a ", prose),
    // then ("b", code), then (" c", prose). The loop runs while at <= size, so an empty text emits
    // one empty prose piece, and a text ending in a tick emits a final empty piece.
    size_t at = 0;
    bool code = false;
    while (at <= text.size()) {
        size_t tick = text.find('`', at);
        if (tick == std::string::npos) tick = text.size();
        emit(text.substr(at, tick - at), code);
        code = !code;
        at = tick + 1;
    }
}

// A table cell: no line breaks, and a bar would end the cell.
std::string MarkdownCell(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

// Roff text: backslashes escaped, code in bold with its hyphens as the
// minus signs a reader types, and no line starting with a control
// character.
std::string Roff(const std::string& text) {
    std::string out;
    EachSpan(text, [&out](const std::string& piece, bool code) {
        std::string escaped;
        for (char c : piece) {
            // A backslash becomes \e so roff prints it rather than starting an escape. A hyphen
            // becomes \- only inside code. Example: "a `x-y`" gives "a \fBx\-y\fR".
            if (c == '\\') escaped += "\\e";
            else if (c == '-' && code) escaped += "\\-";
            else escaped += c;
        }
        out += code ? "\\fB" + escaped + "\\fR" : escaped;
    });
    // Only the start of the result is guarded. A leading dot or apostrophe would be read as a roff
    // request, and the zero-width \& in front prevents that.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// GitHub's heading anchor of a plain one-word heading.
std::string Anchor(const std::string& heading) {
    std::string out;
    for (char c : heading) {
        // Letters and digits are kept and lowercased, spaces become hyphens, and anything else is
        // dropped. "The file" gives "the-file" and "ProxyServer" gives "proxyserver".
        if (isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        else if (c == ' ') out += '-';
    }
    return out;
}

}  // namespace

std::string RenderConfigMarkdown() {
    std::string out =
        "# Configuration reference\n\n"
        "Every key of `natbridged.ini`, the relay daemon's configuration, for operators who set one. The same "
        "text is the man page natbridged.ini(5). It is generated from the daemon's own key table "
        "(`lobby/server/configkeys.cpp`) by `scripts/docs.sh`, and a test fails when it is out of date: edit the "
        "table, not this page.\n\n"
        "## Contents\n\n"
        "- [The file](#the-file)\n";
    // Each link target is Anchor of the section name, which matches the "## name" heading written
    // further down.
    for (int s = 0; s < g_ConfigSectionCount; s++)
        out += std::string("- [") + g_ConfigSections[s].name + "](#" + Anchor(g_ConfigSections[s].name) + ")\n";
    out += "\n## The file\n\n";
    for (const char* paragraph : kFileText) out += std::string(paragraph) + "\n\n";
    for (int s = 0; s < g_ConfigSectionCount; s++) {
        const ConfigSection_t& section = g_ConfigSections[s];
        out += std::string("## ") + section.name + "\n\n" + section.text + "\n\n";
        out += "| Key | Default | Range | What it does | SIGHUP |\n|---|---|---|---|---|\n";
        for (int i = 0; i < g_ConfigKeyCount; i++) {
            const ConfigKey_t& k = g_ConfigKeys[i];
            // A row whose section matches no section name is never rendered. The key name goes in
            // backticks without escaping; the other four cells go through MarkdownCell.
            if (std::string(k.section) != section.name) continue;
            out += std::string("| `") + k.name + "` | " + MarkdownCell(k.defaultValue) + " | " +
                   MarkdownCell(k.range) + " | " + MarkdownCell(k.text) + " | " + MarkdownCell(k.reload) + " |\n";
        }
        out += "\n";
    }
    out += std::string("See also: [operations](operations.md) for running the daemon, and the man pages ") +
           kSeeAlso + ".\n";
    return out;
}

std::string RenderConfigManPage() {
    // NB_VERSION_TEXT is joined to the adjacent literals at compile time, so it must expand to a
    // string literal.
    std::string out = std::string(".TH NATBRIDGED.INI 5 \"") + kManDate + "\" \"natbridge " NB_VERSION_TEXT
                      "\" \"File Formats\"\n"
                      ".SH NAME\nnatbridged.ini \\- configuration of the natbridge relay daemon\n"
                      ".SH SYNOPSIS\n.I natbridged.ini\nin the daemon's working directory;\n"
                      ".I /etc/natbridge/natbridged.ini\nwith the package\n.SH DESCRIPTION\n";
    bool first = true;
    for (const char* paragraph : kFileText) {
        // .PP separates the file paragraphs; none comes before the first, which follows .SH
        // DESCRIPTION directly.
        if (!first) out += ".PP\n";
        first = false;
        out += Roff(paragraph) + "\n";
    }
    for (int s = 0; s < g_ConfigSectionCount; s++) {
        const ConfigSection_t& section = g_ConfigSections[s];
        out += std::string(".SH \"SECTION [") + section.name + "]\"\n" + Roff(section.text) + "\n";
        for (int i = 0; i < g_ConfigKeyCount; i++) {
            const ConfigKey_t& k = g_ConfigKeys[i];
            if (std::string(k.section) != section.name) continue;
            // .TP makes the next line, the bold key name, the paragraph's tag. .br then puts the
            // default, range and reload text on a line of their own under the description.
            out += std::string(".TP\n.B ") + k.name + "\n" + Roff(k.text) + "\n.br\nDefault: " +
                   Roff(k.defaultValue) + ". Range: " + Roff(k.range) + ". SIGHUP: " + Roff(k.reload) + ".\n";
        }
    }
    out += ".SH SEE ALSO\n.BR natbridge (8),\n.BR natbridge\\-probe (1)\n";
    return out;
}
