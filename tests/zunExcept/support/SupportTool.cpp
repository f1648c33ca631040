// Command-line driver for the peer oracles in oracles.py: runs the support units on files and prints or
// writes their results. Exit code 0 = the command ran; comparisons happen on the python side.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"
#include "zunExcept/support/zunZip.h"

namespace {

// Command-line driver that reads input files, runs the support library's compression, zip, crypto,
// base64, export-lookup, version and system-description routines on them, and prints or writes the
// results for the python side to compare. main picks one command by its first argument and an
// exact argument count. Each command reads its inputs whole through ReadAll and writes through
// WriteAll, so files move as binary strings. Deflate pairs TEnd objects for every source and
// destination form, opens them, runs one direction and closes them. It then collects the result
// from a buffer, a mapped view or a scratch file before running the reverse direction.
std::string ReadAll(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
// Truncates on open, so a shorter result never leaves bytes of an earlier run at the end of a
// reused scratch file.
void WriteAll(const std::string& name, const std::string& data) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}
// Consumes hex digits in pairs; an odd trailing digit is dropped, so "abc" gives the single byte
// 0xab. A pair that does not start with a hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// Lower-case, two digits per byte, high nibble first: byte 0x3F becomes "3f". Iterating as
// unsigned char keeps bytes above 0x7F from indexing negatively.
std::string ToHex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}
// Seconds from the performance counter as a double. Only the difference between two calls means
// anything; the callers multiply it by 1000 for the ms= fields.
double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// A source or destination in one of the three forms, backed by a scratch file where needed.
struct TEnd {
    explicit TEnd(std::string f) : form(std::move(f)) {}
    std::string form;  // "buf", "map" or "file"
    // Data of the "buf" form. Open resizes it to the requested size, so it also serves as the
    // output area the compression routines write into.
    std::string buffer;
    // Scratch file of the "map" and "file" forms; INVALID_HANDLE_VALUE means none, which Close
    // relies on.
    HANDLE file = INVALID_HANDLE_VALUE;
    // Mapping object of the "map" form; it stays null when the size is 0, because an empty file
    // cannot be mapped.
    HANDLE map = nullptr;

    // For "buf", copies content and pads or cuts it to size bytes. Otherwise a read end first
    // writes content to the scratch file and opens it as existing, and a write end creates the
    // file anew. Only the "map" form then maps size bytes; for a read-write mapping this also
    // grows the new empty file to that size.
    void Open(const std::string& scratch, int64_t size, bool write, const std::string& content) {
        if (form == "buf") {
            buffer = content;
            buffer.resize(static_cast<size_t>(size));
            return;
        }
        if (!write)
            WriteAll(scratch, content);
        file = CreateFileA(scratch.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0), FILE_SHARE_READ, nullptr,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
        // The 64-bit size is split into the high and low DWORDs that CreateFileMappingA takes,
        // e.g. 0x100000010 gives 1 and 0x10.
        if (form == "map" && size > 0)
            map = CreateFileMappingA(file, nullptr, write ? PAGE_READWRITE : PAGE_READONLY,
                                     static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    }
    // Closes the mapping before the file and resets both members, so a second Close does nothing.
    void Close() {
        if (map)
            CloseHandle(map);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        map = nullptr;
        file = INVALID_HANDLE_VALUE;
    }
    // Each end hands out only its own form's handle and null for the others. The routines
    // therefore get a file handle, a mapping or a buffer pointer per side, and never two of them.
    HANDLE File() const { return form == "file" ? file : nullptr; }
    HANDLE Map() const { return form == "map" ? map : nullptr; }
};

// deflate <input> <outdir>: all nine source/destination forms; each result is written and inflated back.
int Deflate(const std::string& input, const std::string& outDir) {
    const std::string data = ReadAll(input);
    const int64_t n = static_cast<int64_t>(data.size());
    // Destination room of 110% of the input plus 12 bytes, with integer division: 1000 input bytes
    // give 1100 + 12 = 1112.
    const int64_t capacity = n * 11 / 10 + 12;
    int failures = 0;
    for (const char* srcForm : {"buf", "map", "file"}) {
        for (const char* dstForm : {"buf", "map", "file"}) {
            // With empty input only the mapped source is skipped; the other 8 pairs still run and
            // must return 0.
            if (n == 0 && std::strcmp(srcForm, "map") == 0)
                continue;  // an empty file cannot be mapped
            // Each pair's packed bytes are kept in outDir as <src>-<dst>.bin.
            const std::string name = outDir + "\\" + srcForm + "-" + dstForm + ".bin";
            TEnd src(srcForm), dst(dstForm);
            // All pairs reuse the same scratch names, so both ends must be closed before the next
            // pair recreates the files.
            src.Open(outDir + "\\src.tmp", n, false, data);
            dst.Open(outDir + "\\dst.tmp", capacity, true, "");
            uint32_t crc = 0;
            const double t0 = Now();
            // The 0 argument and the nullable pointers choose, per side, a file, a mapping or a
            // buffer. len is the packed size, and crc receives the checksum that the reverse run
            // must reproduce.
            const int64_t len = CompressEx(src.File(), dst.File(), src.Map(), dst.Map(), 0,
                                           src.form == "buf" ? src.buffer.data() : nullptr,
                                           dst.form == "buf" ? dst.buffer.data() : nullptr, n, capacity, &crc);
            const double t1 = Now();
            std::string packed;
            // Buffer and mapping results are taken while the destination is still open. A file
            // destination is read only after Close, once its handle is released.
            if (dst.form == "buf") {
                packed = dst.buffer.substr(0, static_cast<size_t>(len));
            } else if (dst.form == "map") {
                void* view = len > 0 ? MapViewOfFile2(dst.map, FILE_MAP_READ, 0, static_cast<DWORD>(len)) : nullptr;
                if (view)
                    packed.assign(static_cast<char*>(view), static_cast<size_t>(len));
                UnmapViewOfFile2(view);
            }
            src.Close();
            dst.Close();
            // A file destination may be longer than the packed data, so only the first len bytes
            // are kept.
            if (dst.form != "buf" && dst.form != "map")
                packed = ReadAll(outDir + "\\dst.tmp").substr(0, len);
            WriteAll(name, packed);
            std::printf("compress %s-%s len=%lld crc=%08lx ms=%.1f\n", srcForm, dstForm, static_cast<long long>(len),
                        static_cast<unsigned long>(crc), (t1 - t0) * 1000);

            // Back through the opposite forms.
            TEnd back(srcForm), from(dstForm);
            // The packed bytes become the source of the reverse run, in the destination's form,
            // and the original source form becomes the destination. Every pair is thus also
            // checked in the opposite direction.
            from.Open(outDir + "\\from.tmp", len, false, packed);
            back.Open(outDir + "\\back.tmp", n, true, "");
            uint32_t outCrc = 0;
            const double t2 = Now();
            // Input length is len and room is n, the original size; got is the restored length.
            const int64_t got = UncompressEx(from.File(), back.File(), from.Map(), back.Map(), 0,
                                             from.form == "buf" ? from.buffer.data() : nullptr,
                                             back.form == "buf" ? back.buffer.data() : nullptr, len, n, &outCrc);
            const double t3 = Now();
            std::string restored;
            if (back.form == "buf") {
                // The buffer was sized to n by Open, so the whole buffer is the restored data.
                restored = back.buffer;
            } else if (back.form == "map" && n > 0) {
                void* view = MapViewOfFile2(back.map, FILE_MAP_READ, 0, static_cast<DWORD>(n));
                if (view)
                    restored.assign(static_cast<char*>(view), static_cast<size_t>(n));
                UnmapViewOfFile2(view);
            }
            back.Close();
            from.Close();
            if (back.form == "file")
                restored = ReadAll(outDir + "\\back.tmp");
            // Empty input only needs a zero result; otherwise the length, the bytes and the
            // checksum must all match the compress step.
            const bool ok = n == 0 ? got == 0 : (got == n && restored == data && outCrc == crc);
            if (!ok)
                ++failures;
            // Printed as dst-src because this run goes in the reverse direction.
            std::printf("uncompress %s-%s got=%lld %s ms=%.1f\n", dstForm, srcForm, static_cast<long long>(got),
                        ok ? "ok" : "MISMATCH", (t3 - t2) * 1000);
        }
    }
    // Scratch files are removed only after all pairs; the .bin results stay in outDir.
    DeleteFileA((outDir + "\\src.tmp").c_str());
    DeleteFileA((outDir + "\\dst.tmp").c_str());
    DeleteFileA((outDir + "\\from.tmp").c_str());
    DeleteFileA((outDir + "\\back.tmp").c_str());
    // Returns 1 when any round trip failed to match, and 0 otherwise.
    return failures ? 1 : 0;
}

// zip <archive> (<file> <name-or-->)...: the wide command line keeps names in any script.
int ZipFiles() {
    // Re-reads the wide command line instead of main's narrow argv, so names outside the ANSI code
    // page survive. argv[2] is the archive, and (file, name) pairs start at index 3.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return 2;
    std::vector<std::wstring> files, zipAs;
    bool allNamed = true;
    // A trailing argument without a partner is ignored.
    for (int i = 3; i + 1 < argc; i += 2) {
        files.push_back(argv[i]);
        // A single "-" in any pair drops all the names, so Zip gets an empty name list for every
        // file.
        if (std::wcscmp(argv[i + 1], L"-") == 0)
            allNamed = false;
        zipAs.push_back(argv[i + 1]);
    }
    if (!allNamed)
        zipAs.clear();
    const double t0 = Now();
    const bool ok = Zip(argv[2], files, zipAs);
    // Freed only after Zip has finished using argv[2].
    LocalFree(argv);
    std::printf("zip %s ms=%.1f\n", ok ? "true" : "false", (Now() - t0) * 1000);
    // Returns 0 even when Zip fails; the outcome is in the printed true/false.
    return 0;
}

// crypt <jobs> <results>: lines "layout direction keyhex iv datahex" -> result hex per line.
int Crypt(const std::string& jobs, const std::string& results) {
    std::istringstream in(ReadAll(jobs));
    std::ostringstream out;
    std::string layout, direction, key, iv, data;
    // Each job is five whitespace-separated words; reading stops at the first incomplete job.
    while (in >> layout >> direction >> key >> iv >> data) {
        // "-" stands for empty data.
        std::string bytes = data == "-" ? std::string() : FromHex(data);
        // The iv word is parsed as hex and used only as the counter of the ctr and decrypt
        // layouts; std passes 0.
        const uint64_t counter = std::stoull(iv, nullptr, 16);
        const bool encrypt = direction == "enc";
        // An unknown layout leaves the bytes unchanged, so its data is echoed back.
        if (layout == "std")
            cryptBuf(bytes.data(), static_cast<int>(bytes.size()), encrypt, FromHex(key), 0, false);
        else if (layout == "old" && encrypt)
            OldEncrypt(bytes, FromHex(key));
        else if (layout == "old")
            OldDecrypt(bytes, FromHex(key));
        else if (layout == "ctr")
            cryptBuf(bytes.data(), static_cast<int>(bytes.size()), true, FromHex(key), counter, false);
        else if (layout == "decrypt")
            Decrypt(bytes, FromHex(key), counter);
        // An empty result is written as "-", so every job still gives one word per line.
        out << (bytes.empty() ? "-" : ToHex(bytes)) << "\n";
    }
    WriteAll(results, out.str());
    return 0;
}

// base64 <jobs> <results>: lines "enc hex" or "dec text" -> "hex-of-result" per line.
int Base64(const std::string& jobs, const std::string& results) {
    std::istringstream in(ReadAll(jobs));
    std::ostringstream out;
    std::string op, arg;
    // Each job is two words; "-" stands for an empty argument.
    while (in >> op >> arg) {
        if (arg == "-")
            arg.clear();
        // enc takes hex bytes; any other op decodes the text. The result is written as hex so that
        // binary decode output survives the text file.
        const std::string result = op == "enc" ? Encode(FromHex(arg)) : Decode(arg);
        out << (result.empty() ? "-" : ToHex(result)) << "\n";
    }
    WriteAll(results, out.str());
    return 0;
}

// exports <module> <names>: every name through GetImageProcAddress (plain and double-checked) against
// GetProcAddress, and each address back to a name.
int Exports(const std::string& module, const std::string& namesFile) {
    // A module that fails to load gives exit code 2, the same as a bad command line.
    HMODULE m = LoadLibraryA(module.c_str());
    if (!m)
        return 2;
    std::istringstream in(ReadAll(namesFile));
    std::string name;
    int checked = 0, mismatches = 0;
    while (in >> name) {
        void* expected = reinterpret_cast<void*>(GetProcAddress(m, name.c_str()));
        // The same name goes through the plain and the double-checked lookup; both must equal the
        // system's answer.
        void* plain = GetImageProcAddress(m, name.c_str(), false);
        void* checkedAddr = GetImageProcAddress(m, name.c_str(), true);
        // The reverse lookup runs only for names the system resolves.
        const std::string back = expected ? GetImageProcName(m, expected) : std::string();
        ++checked;
        // An empty reverse name passes. A non-empty one must resolve back to the same address, so
        // an alias of the same function is accepted.
        const bool nameOk = back.empty() || GetProcAddress(m, back.c_str()) == reinterpret_cast<FARPROC>(expected);
        if (plain != expected || checkedAddr != expected || !nameOk) {
            ++mismatches;
            std::printf("mismatch %s %p %p %p %s\n", name.c_str(), expected, plain, checkedAddr, back.c_str());
        }
    }
    // Exit code stays 0; the mismatch count is in the output.
    std::printf("exports checked=%d mismatches=%d\n", checked, mismatches);
    return 0;
}

}  // namespace

// Exit code 2 for a missing or unknown command or a wrong argument count.
int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string cmd = argv[1];
    if (cmd == "deflate" && argc == 4)
        return Deflate(argv[2], argv[3]);
    // Needs at least the archive and one (file, name) pair.
    if (cmd == "zip" && argc >= 5)
        return ZipFiles();
    if (cmd == "crypt" && argc == 4)
        return Crypt(argv[2], argv[3]);
    if (cmd == "base64" && argc == 4)
        return Base64(argv[2], argv[3]);
    if (cmd == "exports" && argc == 4)
        return Exports(argv[2], argv[3]);
    if (cmd == "filever" && argc == 3) {
        std::printf("%s\n", GetFileVersionStr(std::string(argv[2])).c_str());
        return 0;
    }
    if (cmd == "resources") {
        std::printf("%u\n", static_cast<unsigned>(GetFreeSystemResources(0)));
        return 0;
    }
    if (cmd == "os") {
        // The wide description is converted to UTF-8 for printing.
        std::printf("%s\n", EncodeUtf8(OS().description).c_str());
        return 0;
    }
    return 2;
}
