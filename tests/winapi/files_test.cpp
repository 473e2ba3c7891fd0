// Loader, directory enumeration and creation, current directory, module file name.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "winapiTest.h"
#include "zelTest.h"

namespace {

namespace fs = std::filesystem;

// Exported through the virtual library below; the test calls it through the FARPROC it gets back
// and expects 42.
intptr_t answer() { return 42; }

// Counts live winapi handles before each test and fails the test in TearDown if the count differs
// afterwards, so every handle a test opens must be closed or freed by its end.
class Files : public ::testing::Test {
protected:
    void SetUp() override { handles_ = winapi::handleLiveCount(); }
    void TearDown() override { EXPECT_EQ(winapi::handleLiveCount(), handles_) << "handles leaked"; }
    size_t handles_ = 0;
};

// One registration must be found by its exact name, by the name in another case, and by the last
// component of a Windows or POSIX path. Each load is freed once, so the fixture's handle count
// stays balanced.
TEST_F(Files, VirtualLibraryIsFoundByNameOrLastComponentIgnoringCase) {
    const winapi::VirtualExport exports[] = {{"answer", answer}};
    winapi::registerVirtualLibrary("zelVirtual.dll", exports, 1);
    for (const char* name : {"zelVirtual.dll", "ZELVIRTUAL.DLL", "C:\\tools\\ZelVirtual.dll", "/opt/x/zelvirtual.dll"}) {
        HMODULE module = LoadLibraryA(name);
        ASSERT_NE(module, nullptr) << name;
        FARPROC proc = GetProcAddress(module, "answer");
        ASSERT_NE(proc, nullptr);
        EXPECT_EQ(proc(), 42);
        EXPECT_EQ(GetProcAddress(module, "missing"), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
        EXPECT_TRUE(FreeLibrary(module));
        // The handle was released by the call just before, so a second free fails and sets
        // ERROR_INVALID_HANDLE.
        EXPECT_FALSE(FreeLibrary(module));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
    winapi::unregisterVirtualLibrary("zelVirtual.dll");
    EXPECT_EQ(LoadLibraryA("zelVirtual.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

// Uses the module file name with a null module, which is the running program, and keeps only its
// directory. The returned length bounds the string, so no terminator is relied on.
std::string programDir() {
    char path[4096];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return fs::path(std::string(path, n)).parent_path().string();
}

// The copied shared object loads by bare name when it sits beside the program, and its module file
// name is that full path. The same file in the current directory is not found by bare name, while
// its absolute path still loads.
TEST_F(Files, BareNameIsResolvedInTheProgramDirectoryOnly) {
    // Any shared object will do: copy the one that holds cos().
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "cos"), &info), 0);
    // The process id in the name keeps concurrent runs from writing the same file beside the
    // program.
    std::string name = "zelLoaderProbe" + std::to_string(getpid()) + ".so";
    std::string beside = programDir() + "/" + name;
    fs::copy_file(info.dli_fname, beside, fs::copy_options::overwrite_existing);

    HMODULE module = LoadLibraryA(name.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "cos"), nullptr);
    char path[4096];
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    EXPECT_EQ(std::string(path, n), beside);
    FreeLibrary(module);
    // Removed before the second half, so the bare-name lookup there cannot find this copy.
    fs::remove(beside);

    // A file in the current directory is not found by its bare name.
    zeltest::TempDir cwd;
    fs::copy_file(info.dli_fname, cwd.file(name));
    std::string previous = fs::current_path().string();
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    EXPECT_EQ(LoadLibraryA(name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    HMODULE absolute = LoadLibraryA(cwd.file(name).c_str());
    EXPECT_NE(absolute, nullptr) << "an absolute path is loaded as given";
    FreeLibrary(absolute);
    ASSERT_EQ(chdir(previous.c_str()), 0);
}

// With a 4-byte buffer the call returns the buffer size 4, sets ERROR_INSUFFICIENT_BUFFER and
// keeps 3 characters plus a terminator, so "/home/x" would become "/ho".
TEST_F(Files, ModuleFileNameIsCutLikeThePlatform) {
    char full[4096];
    DWORD n = GetModuleFileNameA(nullptr, full, sizeof full);
    EXPECT_EQ(std::string(full, n), fs::read_symlink("/proc/self/exe").string());
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 4u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), std::string(full, 3));
}

// Collects (name, attributes) pairs in enumeration order. When the first call fails, its error
// goes to firstError and the list is empty. Otherwise firstError is 0, and the loop must end with
// ERROR_NO_MORE_FILES and a successful FindClose.
std::vector<std::pair<std::string, DWORD>> findAll(const std::string& pattern, DWORD* firstError) {
    std::vector<std::pair<std::string, DWORD>> found;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    *firstError = find == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (find == INVALID_HANDLE_VALUE) return found;
    // A do-while loop, because FindFirstFileA has already filled data with the first entry.
    do found.emplace_back(data.cFileName, data.dwFileAttributes);
    while (FindNextFileA(find, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    return found;
}

// The expected lists put B.bin before a.txt, so entries must come back in byte order, with
// uppercase before lowercase. The lists are compared as whole vectors, so order counts.
TEST_F(Files, FindReportsNamesAndAttributesWithEitherSeparator) {
    zeltest::TempDir dir;
    std::ofstream(dir.file("a.txt")) << "abc";
    std::ofstream(dir.file("B.bin")) << "";
    fs::create_directory(dir.file("sub"));
    fs::create_directory_symlink(".", dir.file("loop"));  // a loop: callers must not descend
    std::string back = dir.path();
    // The same directory with backslashes, to check that either separator is accepted.
    std::replace(back.begin(), back.end(), '/', '\\');

    const DWORD D = FILE_ATTRIBUTE_DIRECTORY, N = FILE_ATTRIBUTE_NORMAL, R = FILE_ATTRIBUTE_REPARSE_POINT;
    using List = std::vector<std::pair<std::string, DWORD>>;
    // In the cases, "*.BIN" matches B.bin ignoring case and "?.txt" matches one character. A
    // pattern without wildcards yields only that entry. No match gives ERROR_FILE_NOT_FOUND, and a
    // missing directory gives ERROR_PATH_NOT_FOUND.
    struct Case {
        std::string pattern;
        List expected;
        DWORD error;
    } cases[] = {
        {dir.path() + "/*", {{".", D}, {"..", D}, {"B.bin", N}, {"a.txt", N}, {"loop", R | D}, {"sub", D}}, 0},
        {back + "\\*", {{".", D}, {"..", D}, {"B.bin", N}, {"a.txt", N}, {"loop", R | D}, {"sub", D}}, 0},
        {back + "\\*.BIN", {{"B.bin", N}}, 0},
        {dir.path() + "/?.txt", {{"a.txt", N}}, 0},
        {dir.path() + "/sub", {{"sub", D}}, 0},
        {dir.path() + "/*.none", {}, ERROR_FILE_NOT_FOUND},
        {dir.path() + "/missing/*", {}, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(findAll(c.pattern, &error), c.expected) << c.pattern;
        EXPECT_EQ(error, c.error) << c.pattern;
    }
}

// The umask is set to 022 just for the call and restored at once. The new directory then has mode
// 0755, so the umask is applied to it. A second create gives ERROR_ALREADY_EXISTS, and a missing
// parent gives ERROR_PATH_NOT_FOUND.
TEST_F(Files, CreateDirectoryUsesTheUmaskAndPlatformErrors) {
    zeltest::TempDir dir;
    mode_t old = umask(022);
    std::string nested = dir.path() + "\\made";
    EXPECT_TRUE(CreateDirectoryA(nested.c_str(), nullptr));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(dir.file("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(CreateDirectoryA(nested.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryA(dir.file("no/such").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

// A 2-byte buffer is too small, so the call returns the size needed with the terminator, e.g. 5
// for "/tmp". With exactly that size it returns the length without the terminator, 4.
TEST_F(Files, CurrentDirectoryAnswersTheNeededSizeForASmallBuffer) {
    std::string cwd = fs::current_path().string();
    char tiny[2];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof tiny, tiny), cwd.size() + 1);
    std::vector<char> buffer(cwd.size() + 1);
    EXPECT_EQ(GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data()), cwd.size());
    EXPECT_EQ(std::string(buffer.data()), cwd);
}

}  // namespace
