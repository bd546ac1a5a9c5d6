// docs/page-api.md against the program: every command the access-control
// tables admit has its row there, and the error texts it quotes are the ones
// the code gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "framework/acl_app.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace korvo::acl_test {
namespace {

namespace fs = std::filesystem;

const std::string docs_path = (test::source_dir() / "docs/page-api.md").string();

// A table row of a section: its first cell (the commands) and its last (the errors).
struct DocRow {
    std::string section, commands, errors;
};

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool code = false;
    for (std::size_t i = 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '`') code = !code;
        // A bar inside backticks ("plugin:path|join") belongs to the cell.
        if (c == '|' && !code) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

std::vector<DocRow> rows() {
    std::ifstream in(docs_path);
    std::vector<DocRow> out;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) section = line.substr(3);
        if (line.rfind("| `", 0) != 0) continue;
        auto c = cells(line);
        if (c.size() >= 2) out.push_back({section, c.front(), c.back()});
    }
    return out;
}

// Every "…" text in a cell.
std::vector<std::string> quoted(const std::string& text) {
    std::vector<std::string> out;
    static const std::regex q("\"([^\"]+)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), q), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// The literal pieces of a documented text: what stands between its
// placeholders ({name}, `x`, …).
std::vector<std::string> literal_pieces(const std::string& text) {
    static const std::regex placeholder("\\{[^}]*\\}|`[^`]*`|…");
    std::vector<std::string> out;
    std::sregex_token_iterator it(text.begin(), text.end(), placeholder, -1), end;
    for (; it != end; ++it) {
        std::string piece = *it;
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '(')) piece.pop_back();
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == ')' || piece.front() == ':')) piece.erase(0, 1);
        if (piece.size() >= 4) out.push_back(piece);
    }
    return out;
}

std::string all_sources() {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(test::source_dir() / "src")) {
        auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) out += test::read_file(e.path()) + "\n";
    }
    return out;
}

TEST(PageApiDocs, EveryAdmittedCommandHasItsRow) {
    std::set<std::string> documented;
    static const std::regex name("`([a-z_]+)`");
    for (const auto& r : rows())
        for (std::sregex_iterator it(r.commands.begin(), r.commands.end(), name), end; it != end; ++it)
            documented.insert("plugin:" + r.section + "|" + (*it)[1].str());
    fw::AppContext ctx = config::build_app_context({service, ""});
    for (const auto& [key, grants] : ctx.access_authority->tables().allowed) EXPECT_TRUE(documented.count(key)) << key;
}

TEST(PageApiDocs, TheQuotedErrorTextsAreTheCodes) {
    const std::string sources = all_sources();
    std::size_t checked = 0;
    for (const auto& r : rows()) {
        for (const auto& text : quoted(r.errors)) {
            for (const auto& piece : literal_pieces(text)) {
                // A number the docs give may be a format argument in the code.
                std::string formatted = std::regex_replace(piece, std::regex("[0-9]+"), "{}");
                EXPECT_TRUE(sources.find(piece) != std::string::npos || sources.find(formatted) != std::string::npos)
                    << "## " << r.section << ": \"" << text << "\": no code gives \"" << piece << "\"";
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0u);
}

// The example of the conventions is what a page gets for that call.
TEST(PageApiDocs, TheArgumentErrorExampleIsTheAnswer) {
    std::string docs = test::read_file(docs_path);
    static const std::regex example("for example\\s+\"([^\"]+)\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(docs, m, example));
    std::string text = std::regex_replace(m[1].str(), std::regex("\\s+"), " ");
    RunningApp g{gate()};
    auto a = g.call("main", service + "/inicio", "plugin:path|join", json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json(text));
}

}  // namespace
}  // namespace korvo::acl_test
