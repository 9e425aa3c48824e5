// Runs a fuzz target without the fuzzer: every regular file in the directories
// named on the command line (the seed corpus and the inputs that once crashed)
// goes through LLVMFuzzerTestOneInput once, in name order. A broken property or
// a crash ends the process with the input's name on stderr; the normal build
// registers one of these per target as a test.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The regular files of dir, sorted; names starting with '.' are not inputs.
bool listInputs(const std::string& dir, std::vector<std::string>& files) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        perror(dir.c_str());
        return false;
    }
    std::vector<std::string> found;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        // A target may have no regressions yet: a missing directory is no input.
        struct stat st;
        if (stat(argv[i], &st) != 0) continue;
        if (!listInputs(argv[i], files)) return 1;
    }
    for (const std::string& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        fprintf(stderr, "input %s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    if (files.empty()) {
        fprintf(stderr, "no inputs found\n");
        return 1;
    }
    printf("replayed %zu inputs\n", files.size());
    return 0;
}
