// A helper program for the process tests: writes each of its arguments after
// the first, one per line, to the file its first argument names (written
// aside and renamed, so a reader never sees half of it).
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::filesystem::path out = argv[1];
    std::filesystem::path part = out;
    part += ".part";
    {
        std::ofstream f(part, std::ios::binary | std::ios::trunc);
        for (int i = 2; i < argc; ++i) f << argv[i] << '\n';
    }
    std::filesystem::rename(part, out);
    return 0;
}
