// Command-line helper for the Python oracles:
//   dump <file>              load a branding file and print the document as text
//   dumplist <list>          the same for every file named in a list file (one a line), each after "file <name>"
//   write <desc> <out>       build a document from a text description and save it
//   bmp <in.bmp> <out.bmp>   load a BMP file and save it again
#include <cstdio>
#include <cstring>
#include <sstream>
#include <typeinfo>

#include "Reusable/BrandingFile.h"
#include "Runtime/Exceptions.h"
#include "tests/Reusable/TestUtil.h"

namespace {

// Standard reflected CRC-32 whose table is built on first use; table[1] is nonzero once the table
// is filled, so it serves as the built flag. The value is inverted before and after, so passing an
// earlier result back in as crc continues the checksum over more bytes.
uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) {
    static uint32_t table[256];
    if (!table[1])
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Each byte becomes two lowercase hex digits, so "A\t" gives "4109". Text containing tabs or
// newlines therefore stays on one tab-separated line.
std::string Hex(const std::string& s) {
    std::string r;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        r += buf;
    }
    return r;
}

// Reads digit pairs, so an odd trailing digit is dropped. A non-hex pair makes std::stoi throw,
// which main reports with exit code 2.
std::string Unhex(const std::string& h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

void PrintDocument(const TBrandingFile& doc) {
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i) {
        const auto& s = doc.Strings[i];
        // A string is listed when it has text or a nonzero position, even though the writer leaves
        // out strings that only have a position.
        if (s.Text.empty() && s.Left == 0 && s.Top == 0)
            continue;
        std::printf("S\t%s\t%d\t%d\t%s\n", BRANDING_STRINGS(i).TagName.c_str(), s.Left, s.Top, Hex(s.Text).c_str());
    }
    for (int i = 0; i < BrandingBooleanCount(); ++i)
        if (doc.Values[i].Value)
            std::printf("B\t%s\n", BRANDING_BOOLEAN(i).TagName.c_str());
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i) {
        const TBitmap* b = doc.Images[i].Image.get();
        if (!b)
            continue;
        // One running CRC over all pixels in row order. Each pixel is fed as four bytes, low byte
        // first, with the top byte forced to zero, so the top byte of GetPixel cannot change the
        // checksum.
        uint32_t crc = 0;
        for (int y = 0; y < b->Height(); ++y)
            for (int x = 0; x < b->Width(); ++x) {
                uint32_t c = b->GetPixel(x, y);
                uint8_t word[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
                                   0};
                crc = Crc32(crc, word, 4);
            }
        std::printf("I\t%s\t%d\t%d\t%08x\n", BRANDING_IMAGES(i).TagName.c_str(), b->Width(), b->Height(), crc);
    }
}

int Dump(const std::string& file) {
    TBrandingFile doc;
    try {
        // The result line is printed before the document. An exception prints its class name
        // instead, and the document is still printed, showing whatever the reader kept.
        std::printf("result %d\n", doc.Load(file) ? 1 : 0);
    } catch (const Exception& e) {
        std::printf("exception %s\n", ClassNameOf(typeid(e)).c_str());
    }
    PrintDocument(doc);
    return 0;
}

int DumpList(const std::string& listFile) {
    auto bytes = ReadFileBytes(listFile);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        // Trailing CRs are stripped so that list files with Windows line ends still name the right
        // files. Blank lines are skipped, and each named file is loaded into a fresh document by
        // Dump.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::printf("file %s\n", line.c_str());
        Dump(line);
    }
    return 0;
}

int Write(const std::string& descFile, const std::string& out) {
    auto bytes = ReadFileBytes(descFile);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    TBrandingFile doc;
    // Cleared before any line is applied, so fields the description does not name keep their
    // cleared values.
    doc.Clear();
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t'))
            f.push_back(part);
        if (f.empty())
            continue;
        if (f[0] == "S" && f.size() >= 4) {
            auto* s = doc.GetString(f[1]);
            s->Left = std::stoi(f[2]);
            s->Top = std::stoi(f[3]);
            s->Text = f.size() > 4 ? Unhex(f[4]) : "";
        } else if (f[0] == "B") {
            // An unknown tag makes GetBoolean throw, which ends the run through main with exit
            // code 2.
            doc.GetBoolean(f[1])->Value = true;
        } else if (f[0] == "I" && f.size() == 5) {
            doc.GetImage(f[1])->Image = PatternBitmap(std::stoi(f[2]), std::stoi(f[3]), std::stoul(f[4]));
        }
    }
    doc.Save(out);
    return 0;
}

int Bmp(const std::string& in, const std::string& out) {
    TBitmap b;
    try {
        b.LoadFromFile(in);
    } catch (const Exception& e) {
        std::printf("exception %s: %s\n", ClassNameOf(typeid(e)).c_str(), e.Message().c_str());
        // A load failure returns 3, with the class and message on stdout. A save failure is not
        // caught here and reaches main.
        return 3;
    }
    b.SaveToFile(out);
    std::printf("ok %d %d\n", b.Width(), b.Height());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Exit codes: the subcommand's own result, 2 for any Exception or std::exception, and 1
        // when no subcommand matches together with its argument count.
        if (argc == 3 && std::strcmp(argv[1], "dump") == 0)
            return Dump(argv[2]);
        if (argc == 3 && std::strcmp(argv[1], "dumplist") == 0)
            return DumpList(argv[2]);
        if (argc == 4 && std::strcmp(argv[1], "write") == 0)
            return Write(argv[2], argv[3]);
        if (argc == 4 && std::strcmp(argv[1], "bmp") == 0)
            return Bmp(argv[2], argv[3]);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", ClassNameOf(typeid(e)).c_str(), e.Message().c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: dump <file> | dumplist <list> | write <desc> <out> | bmp <in> <out>\n");
    return 1;
}
