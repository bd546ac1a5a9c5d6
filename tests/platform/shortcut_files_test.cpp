// Shortcut files: the PowerShell script of a Windows shortcut, and the
// freedesktop launchers and start entries of Linux, checked with
// desktop-file-validate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/platform.hpp"
#include "platform/powershell.hpp"
#include "support/app_fixture.hpp"
#ifndef _WIN32
#include "platform/linux/desktop_entry.hpp"
#endif

using namespace korvo;
namespace fs = std::filesystem;

namespace {

// Reads the single-quoted PowerShell literals of a script back, as PowerShell
// does: a doubled quote mark is one mark of the text, a single one ends it.
std::vector<std::string> powershell_literals(const std::string& script) {
    // Gives the byte length of a quote mark starting at i: 1 for ASCII ', 3 for U+2018 to U+201B,
    // whose UTF-8 forms are E2 80 98 to E2 80 9B, so U+2019 (E2 80 99) returns 3; any other byte
    // gives 0.
    auto quote_at = [&](std::size_t i) -> std::size_t {  // length of a quote mark at i, or 0
        if (script[i] == '\'') return 1;
        if (i + 2 < script.size() && (unsigned char)script[i] == 0xE2 && (unsigned char)script[i + 1] == 0x80 &&
            (unsigned char)script[i + 2] >= 0x98 && (unsigned char)script[i + 2] <= 0x9B)
            return 3;
        return 0;
    };
    std::vector<std::string> out;
    // Text outside literals is skipped one byte at a time until a quote mark opens a literal.
    for (std::size_t i = 0; i < script.size();) {
        std::size_t q = quote_at(i);
        if (!q) {
            ++i;
            continue;
        }
        std::string text;
        i += q;
        // If the script ends before a closing mark, the text read so far is still pushed as a
        // literal.
        while (i < script.size()) {
            std::size_t m = quote_at(i);
            if (!m) {
                text += script[i++];
                continue;
            }
            // A mark followed at once by another mark, of either kind and length, is a doubled
            // mark; the bounds check keeps quote_at from reading past the end.
            std::size_t n = i + m < script.size() ? quote_at(i + m) : 0;
            // A lone mark closes the literal and is not part of its text.
            if (!n) {
                i += m;
                break;
            }
            // Only the first mark of the pair is kept, with all its bytes: "o''brien" gives
            // o'brien, and a typographic mark followed by ' keeps the typographic one.
            text += script.substr(i, m);
            i += m + n;
        }
        out.push_back(text);
    }
    return out;
}

// name becomes the test's name suffix; shortcut and program are the two paths handed to
// shortcut_script.
struct PathCase {
    const char* name;
    std::string shortcut, program;
};

// An empty fixture, needed only so TEST_P can take a PathCase per instance.
class PowerShellScript : public ::testing::TestWithParam<PathCase> {};

}  // namespace

// Pins the exact text: the statements joined by "; " on one line, every value in single quotes,
// and the label used for both the module argument and the description.
TEST(PowerShellScript, IsTheNinePiecesOnOneLine) {
    EXPECT_EQ(platform::shortcut_script(R"(C:\Users\ana\Desktop\Korvo Correo.lnk)", R"(C:\Program Files\Korvo\korvo.exe)",
                                        "correo", "Correo"),
              R"($ws = New-Object -ComObject WScript.Shell; $s = $ws.CreateShortcut('C:\Users\ana\Desktop\Korvo Correo.lnk'); )"
              R"($s.TargetPath = 'C:\Program Files\Korvo\korvo.exe'; $s.Arguments = '--module correo'; )"
              R"($s.Description = 'Korvo - Correo'; $s.Save())");
    // An apostrophe in the path is doubled, and an empty program still gives an empty literal
    // rather than dropping the statement.
    EXPECT_EQ(platform::shortcut_script(R"(C:\Users\o'brien\Desktop\Korvo Tablero.lnk)", "", "tablero", "Tablero"),
              R"($ws = New-Object -ComObject WScript.Shell; $s = $ws.CreateShortcut('C:\Users\o''brien\Desktop\Korvo Tablero.lnk'); )"
              R"($s.TargetPath = ''; $s.Arguments = '--module tablero'; $s.Description = 'Korvo - Tablero'; $s.Save())");
}

TEST_P(PowerShellScript, KeepsEveryValueInsideItsLiteral) {
    const auto& c = GetParam();
    std::string script = platform::shortcut_script(c.shortcut, c.program, "calendario", "Calendario");
    // A newline could end the statement early, so none may appear.
    EXPECT_EQ(script.find('\n'), std::string::npos);
    // If a value could close its literal, re-reading the script would give different or extra
    // literals than these four, in this order.
    EXPECT_EQ(powershell_literals(script),
              (std::vector<std::string>{c.shortcut, c.program, "--module calendario", "Korvo - Calendario"}))
        << script;
    // Nothing may follow the Save call.
    EXPECT_TRUE(script.ends_with("; $s.Save()"));
}

// The cases try to close the literal with ASCII and typographic quotes, use $, backtick and double
// quote, which stay plain text inside single quotes, and cover non-ASCII text and an empty
// program.
INSTANTIATE_TEST_SUITE_P(
    TrickyPaths, PowerShellScript,
    ::testing::Values(
        PathCase{"plain", R"(C:\Users\ana\Desktop\Korvo Calendario.lnk)", R"(C:\Korvo\korvo.exe)"},
        PathCase{"apostrophe", R"(C:\Users\o'brien\Desktop\Korvo Calendario.lnk)", R"(C:\o'brien\korvo.exe)"},
        PathCase{"closing_and_command", R"(C:\x'); Remove-Item C:\ -Recurse; ('\k.lnk)", R"(C:\a''b\korvo.exe)"},
        PathCase{"typographic_quotes", "C:\\Users\\\u2018ana\u2019\\Desktop\\k.lnk", "C:\\\u201Aa\u201B\\korvo.exe"},
        PathCase{"mixed_quotes", "C:\\\u2019'\u2018\\k.lnk", "C:\\'\u201B'\\korvo.exe"},
        PathCase{"dollar_backtick_double_quote", R"(C:\$env:TEMP\`n\"x"\k.lnk)", R"(C:\$(calc)\korvo.exe)"},
        PathCase{"non_ascii", "C:\\Users\\Jos\u00e9 \u00d1u\u00f1ez\\Escritorio\\Korvo Calendario.lnk",
                 "C:\\Programas\\\u65e5\u672c\\korvo.exe"},
        PathCase{"empty_program", R"(C:\Users\ana\Desktop\Korvo Calendario.lnk)", ""}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32

namespace {

// desktop-file-validate's verdict on a file: empty when it is valid.
std::string validate(const fs::path& file) {
    // 2>&1 merges the tool's messages into what is read, so warnings as well as errors make the
    // result non-empty.
    std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        int rc = ::pclose(p);
        // A failing run that printed nothing still yields text, so empty means only that the tool
        // ran, ended with 0 and said nothing.
        if (rc != 0 && out.empty()) out = "desktop-file-validate failed";
    } else {
        out = "cannot run desktop-file-validate";
    }
    return out;
}

std::string read(const fs::path& f) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(DesktopEntry, ExecQuotesEveryArgumentByTheDesktopEntryRules) {
    using platform::linux_desktop::entry_exec;
    // Every argument is put in double quotes, even ones with no space.
    EXPECT_EQ(entry_exec({"/opt/korvo/korvo", "--module", "correo"}), R"("/opt/korvo/korvo" "--module" "correo")");
    // Inside the quotes " ` $ \ take a backslash, % is doubled, and then the
    // whole value is escaped as a string (so each backslash is doubled).
    EXPECT_EQ(entry_exec({R"(/a b/"x"/$H/`c`/d\e/100%/k)"}), R"("/a b/\\"x\\"/\\$H/\\`c\\`/d\\\\e/100%%/k")");
    // A real newline and tab in the argument come out as the two-character escapes \n and \t.
    EXPECT_EQ(entry_exec({"/a\nb\tc"}), R"("/a\nb\tc")");
}

TEST(DesktopEntry, ShortcutIsAValidLauncherMadeOnce) {
    test::TempDir dir;
    auto p = platform::make_platform();
    // The folder name holds every character the Exec rules treat specially.
    fs::path program = dir.path() / "Korvo's 100% \"bin\" $HOME `x` \\ dir" / "korvo";
    fs::path file = dir.path() / p->shortcut_file_name("Calendario");
    EXPECT_EQ(file.filename(), "Korvo Calendario.desktop");
    p->create_shortcut({file, program, "calendario", "Calendario"});
    EXPECT_EQ(validate(file), "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the permission bits are compared: the launcher must be executable by its owner and
    // readable and executable by everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::string text = read(file);
    EXPECT_NE(text.find("Name=Korvo Calendario\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Comment=Korvo - Calendario\n"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(Exec="/)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(/Korvo's 100%% \\"bin\\" \\$HOME \\`x\\` \\\\ dir/korvo" "--module" "calendario")"),
              std::string::npos)
        << text;

    // Never replaced, and nothing is left behind in the folder.
    { std::ofstream(file) << "by hand"; }
    // An existing file makes the call throw instead of overwriting it.
    EXPECT_THROW(p->create_shortcut({file, program, "calendario", "Calendario"}), std::runtime_error);
    EXPECT_EQ(read(file), "by hand");
    // The one entry is the hand-written file, so no temporary file was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DesktopEntry, ShortcutFailuresAreReported) {
    test::TempDir dir;
    auto p = platform::make_platform();
    fs::path program = "/opt/korvo/korvo";
    // The folder that would hold the file does not exist.
    EXPECT_THROW(p->create_shortcut({dir.path() / "missing" / "Korvo Correo.desktop", program, "correo", "Correo"}),
                 std::runtime_error);
    // A read-only file system (even for root).
    EXPECT_THROW(p->create_shortcut({"/proc/Korvo Correo.desktop", program, "correo", "Correo"}), std::runtime_error);
    // A relative file path and an empty program are refused too.
    EXPECT_THROW(p->create_shortcut({"Korvo Correo.desktop", program, "correo", "Correo"}), std::runtime_error);
    EXPECT_THROW(p->create_shortcut({dir.path() / "Korvo Correo.desktop", "", "correo", "Correo"}), std::runtime_error);
    // None of the failed calls left a launcher behind.
    EXPECT_FALSE(fs::exists(dir.path() / "Korvo Correo.desktop"));
}

TEST(DesktopEntry, AutostartEntryIsValidAndGoesAway) {
    test::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    auto p = platform::make_platform();
    EXPECT_FALSE(p->autostart_enabled("Korvo"));
    p->autostart_enable("Korvo", dir.path() / "a b$%" / "korvo", {});
    fs::path file = dir.path() / "autostart" / "Korvo.desktop";
    EXPECT_EQ(validate(file), "");
    EXPECT_TRUE(p->autostart_enabled("Korvo"));
    // With no arguments, Exec is the program path alone: $ gets a backslash that is then doubled,
    // and % is doubled.
    EXPECT_NE(read(file).find(R"(/a b\\$%%/korvo")"), std::string::npos) << read(file);
    p->autostart_disable("Korvo");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(p->autostart_enabled("Korvo"));
    EXPECT_EQ(p->autostart_text(), "Iniciar con la sesi\u00f3n");

    // An autostart folder that cannot be written.
    ::setenv("XDG_CONFIG_HOME", "/proc/korvo-config", 1);
    EXPECT_THROW(p->autostart_enable("Korvo", "/opt/korvo/korvo", {}), std::runtime_error);
    EXPECT_FALSE(p->autostart_enabled("Korvo"));
    ::unsetenv("XDG_CONFIG_HOME");
}

#endif

#ifdef _WIN32

#include "support/powershell_standin.hpp"

namespace {

struct ShortcutCase {
    const char* name;
    std::string file_name, program;
};

// Makes gtest print only the case name for a parameter, not the struct's bytes.
void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.name; }

class PowerShellShortcut : public ::testing::TestWithParam<ShortcutCase> {};

// u8string gives UTF-8 whatever the narrow code page is, so non-ASCII names compare byte for byte
// with the script.
std::string utf8(const fs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The reverse of utf8: the case texts are UTF-8 and become correct wide paths.
fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

}  // namespace

// PowerShell is found on PATH and gets the script as the one text after
// -Command, whatever the paths hold, and it has no console window.
TEST_P(PowerShellShortcut, GetsTheScriptUnchangedWithoutAConsoleWindow) {
    const auto& c = GetParam();
    test::TempDir desk;
    test::PowerShellStandIn powershell;
    fs::path file = desk.path() / from_utf8(c.file_name);
    fs::path program = from_utf8(c.program);
    platform::make_platform()->create_shortcut({file, program, "calendario", "Calendario"});
    // One record per start of powershell.exe, holding its console state, command line and
    // arguments as read back.
    auto starts = powershell.starts();
    ASSERT_EQ(starts.size(), 1u);
    // Started with CREATE_NO_WINDOW: a console of its own, and no window for it.
    EXPECT_TRUE(starts[0].console);
    EXPECT_FALSE(starts[0].console_window);
    std::string script = platform::shortcut_script(utf8(file), utf8(program), "calendario", "Calendario");
    // Exactly three arguments show that the command-line quoting kept the script as one argument,
    // byte for byte.
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"-NoProfile", "-Command", script})) << starts[0].command_line;
    // Re-reading the received script gives back the four values unchanged.
    EXPECT_EQ(powershell_literals(starts[0].args.at(2)),
              (std::vector<std::string>{utf8(file), utf8(program), "--module calendario", "Korvo - Calendario"}));
    // The stand-in made the file its script names, where it was asked for.
    EXPECT_TRUE(fs::is_regular_file(file));
}

INSTANTIATE_TEST_SUITE_P(
    TrickyNames, PowerShellShortcut,
    ::testing::Values(
        ShortcutCase{"plain", "Korvo Calendario.lnk", R"(C:\Program Files\Korvo\korvo.exe)"},
        ShortcutCase{"quotes", "Korvo O'Brien ''\u2019.lnk", R"(C:\Ko "rvo"\a\\"b\ c\\\korvo.exe)"},
        ShortcutCase{"dollar_and_backquote", "Korvo $HOME $(calc) `n `$x @{a=1}.lnk", R"(C:\$HOME\`t\$(whoami)\korvo.exe)"},
        ShortcutCase{"closing_the_literal", "Korvo '); Remove-Item -Recurse .; ('.lnk", R"(C:\x'; calc; '\korvo.exe)"},
        ShortcutCase{"non_ascii", "Korvo Jos\u00e9 \u00d1u\u00f1ez \u65e5\u672c \U0001F600.lnk",
                     "C:\\Programas\\Se\u00f1al \u0411\\korvo.exe"},
        ShortcutCase{"separators", "Korvo a;b & c ^ d % e !x.lnk", "C:\\a;b\\& c\\korvo.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PowerShellShortcutFailures, AreReported) {
    test::TempDir desk;
    auto p = platform::make_platform();
    fs::path program = R"(C:\Korvo\korvo.exe)";
    {
        // PowerShell ends with an error: no shortcut, and the call says so.
        test::PowerShellStandIn powershell(1);
        try {
            p->create_shortcut({desk.path() / "Korvo Correo.lnk", program, "correo", "Correo"});
            ADD_FAILURE() << "a failed PowerShell was taken as success";
        } catch (const std::runtime_error& e) {
            // The error text must name the exit code PowerShell ended with.
            EXPECT_NE(std::string(e.what()).find("exit code 1"), std::string::npos) << e.what();
        }
        EXPECT_EQ(powershell.starts().size(), 1u);
    }
    {
        // PowerShell ends well but the file is not there.
        test::PowerShellStandIn powershell;
        // PowerShell ends with 0, but the file cannot be made in a missing folder, so the call
        // must check that the file exists.
        EXPECT_THROW(p->create_shortcut({desk.path() / "missing" / "Korvo Correo.lnk", program, "correo", "Correo"}),
                     std::runtime_error);
        EXPECT_EQ(powershell.starts().size(), 1u);
    }
    // Nothing is started without a desktop folder or a program file.
    {
        test::PowerShellStandIn powershell;
        EXPECT_THROW(p->create_shortcut({"Korvo Correo.lnk", program, "correo", "Correo"}), std::runtime_error);
        EXPECT_THROW(p->create_shortcut({desk.path() / "Korvo Correo.lnk", "", "correo", "Correo"}), std::runtime_error);
        // Both inputs are refused before powershell.exe is started at all.
        EXPECT_TRUE(powershell.starts().empty());
    }
    // No failed case left a file on the desktop.
    EXPECT_TRUE(fs::is_empty(desk.path()));
}

// Only the system folders and the absolute folders of PATH are searched: a
// powershell.exe in the current folder, or in a folder PATH names relatively,
// is never started.
TEST(PowerShellShortcutFailures, NoPowerShellOnThePathIsReportedAndNoOtherIsStarted) {
    test::TempDir desk, cwd, empty;
    fs::create_directory(cwd.path() / "bin");
    for (const auto& dir : {cwd.path(), cwd.path() / "bin"})
        fs::copy_file(test::PowerShellStandIn::folder() / "powershell.exe", dir / "powershell.exe");
    fs::path old_cwd = fs::current_path();
    fs::current_path(cwd.path());
    // One absolute folder with no powershell.exe, two relative entries naming the folder that
    // holds a copy, and empty entries, which could be read as the current folder.
    std::string path = empty.path().string() + ";bin;.\\bin;;";
    test::PowerShellStandIn powershell(0, path.c_str());
    EXPECT_THROW(platform::make_platform()->create_shortcut(
                     {desk.path() / "Korvo Correo.lnk", R"(C:\Korvo\korvo.exe)", "correo", "Correo"}),
                 std::runtime_error);
    // The working folder is restored before cwd's TempDir is removed, so later tests do not run in
    // a deleted folder.
    fs::current_path(old_cwd);
    // Neither copy, in the current folder or in bin, was started.
    EXPECT_TRUE(powershell.starts().empty());
    EXPECT_TRUE(fs::is_empty(desk.path()));
}

#endif
