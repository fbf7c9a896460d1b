// The README and the documents link to each other: every relative link names
// a file of the tree, and every "#anchor" a heading of its target.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

bool ReadSource(const std::string& path, std::string* pText) {
    std::ifstream in(std::string(NB_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    *pText = text.str();
    return static_cast<bool>(in);
}

// The anchors a renderer makes of a document's headings: lower case, blanks
// as hyphens, punctuation other than hyphens and underscores dropped.
std::set<std::string> Anchors(const std::string& text) {
    std::set<std::string> anchors;
    std::istringstream lines(text);
    bool fenced = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        if (fenced || line.empty() || line[0] != '#') continue;
        std::string heading = line.substr(line.find_first_not_of('#')), anchor;
        for (char c : heading) {
            unsigned char u = static_cast<unsigned char>(c);
            if (isalnum(u) || c == '-' || c == '_') anchor += static_cast<char>(tolower(u));
            else if (c == ' ') anchor += '-';
        }
        anchors.insert(anchor.substr(anchor.find_first_not_of('-')));
    }
    return anchors;
}

}  // namespace

TEST(DocLinks, EveryRelativeLinkReachesAFileAndItsHeading) {
    const char* const kDocuments[] = {"README.md",       "docs/configuration.md", "docs/operations.md",
                                      "docs/protocol.md", "docs/framework.md",     "docs/benchmarks.md"};
    const std::regex link("\\]\\(([^)#: ]*)(#[^) ]*)?\\)");
    for (const char* document : kDocuments) {
        std::string text;
        ASSERT_TRUE(ReadSource(document, &text)) << document << " is missing";
        std::string dir = std::string(document).find('/') == std::string::npos ? "" : "docs/";
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            std::string file = (*it)[1], anchor = (*it)[2];
            std::string target = file.empty() ? document : dir + file, targetText;
            EXPECT_TRUE(ReadSource(target, &targetText)) << document << " links to " << target;
            if (!anchor.empty() && target.size() > 3 && target.substr(target.size() - 3) == ".md") {
                EXPECT_EQ(1u, Anchors(targetText).count(anchor.substr(1)))
                    << document << " links to " << target << anchor;
            }
        }
    }
}
