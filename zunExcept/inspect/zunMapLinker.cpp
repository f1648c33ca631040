/*
 * Parses the linker's text map line by line: a heading line switches the reader into a section,
 * and each later line goes to that section's parser until the next heading. The segment table must
 * come first, because detailed segments, publics and line numbers name a segment by its 1-based
 * row number and are placed through that row's start. Code addresses end up relative to the first
 * code row. Each addition first draws on a TSymbolBudget and is skipped when the budget refuses
 * it.
 */
#include "zunExcept/inspect/zunMapLinker.h"

#include <string_view>
#include <vector>

#include "zunExcept/inspect/zunMapSourceFiles.h"

// Line layouts (columns counted from 0):
//   segment table     " SSSS:AAAAAAAA LLLLLLLLH name..." with the class in columns 47-69
//   detailed segments " SSSS:OOOOOOOO LLLLLLLL C=class S=... G=... M=module", longer than 72 characters
//   publics by value  " SSSS:OOOOOOOO       name"
//   line numbers      groups of "line SSSS:OOOOOOOO"
//   entry point       "Program entry point at SSSS:OOOOOOOO"

namespace {

using std::string_view;

enum class TSection { None, Table, Detailed, Publics, Lines };

// Row n of the segment table is stored at index n-1, so Segment() can find it by the number the
// later sections print.
struct TTableSegment {
    uint32_t start;  // relative to the first code, or the first data, start
    uint32_t length;
    bool code;
};

// Reads width hex digits from column at, in either case; false when the text is too short or a
// character is not a hex digit. Example: "001A" gives 0x1A = 26.
bool Hex(string_view s, size_t at, size_t width, uint32_t& value) {
    if (at + width > s.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + width; ++i) {
        const char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        value = value << 4 | d;
    }
    return true;
}

string_view Trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Tries _strnicmp at each start position where what still fits.
bool ContainsNoCase(string_view s, string_view what) {
    for (size_t i = 0; i + what.size() <= s.size(); ++i)
        if (_strnicmp(s.data() + i, what.data(), what.size()) == 0)
            return true;
    return false;
}

// Cuts the name to CMaxSymbolNameLength bytes before decoding it as UTF-8, so every stored name is
// bounded in length.
std::wstring Text(string_view s) {
    s = s.substr(0, CMaxSymbolNameLength);
    return SymbolText(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The public's name: a trailing parenthesised part removed, then the text behind the last blank.
string_view PublicName(string_view s) {
    s = Trim(s);
    if (!s.empty() && s.back() == ')') {
        // Walks back from the closing ')' counting nesting, so "public Unit.Foo(x(y))" loses
        // "(x(y))" as a whole, and the last-blank step below leaves "Unit.Foo".
        int depth = 0;
        for (size_t i = s.size(); i-- > 0;) {
            if (s[i] == ')')
                ++depth;
            else if (s[i] == '(' && --depth == 0) {
                s = Trim(s.substr(0, i));
                break;
            }
        }
    }
    const size_t blank = s.find_last_of(" \t");
    return blank == string_view::npos ? s : s.substr(blank + 1);
}

class TLinkerMapReader {
  public:
    explicit TLinkerMapReader(TMapFileItems& map) : map_(map) {}

    // Splits on '\n', dropping one trailing '\r'. The counts taken first make the result true only
    // when a code row was found and this text added something. The final LeaveDetailed sorts
    // detailed segments when the text ends inside that section.
    bool Read(string_view text) {
        const size_t segments = map_.Segments().size(), publics = map_.Publics().size();
        const size_t lines = map_.Lines().size();
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == string_view::npos)
                end = text.size();
            string_view line = text.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            pos = end + 1;
            Line(line);
        }
        LeaveDetailed();
        return haveCode_ &&
               (map_.Segments().size() != segments || map_.Publics().size() != publics || map_.Lines().size() != lines);
    }

  private:
    void Line(string_view line) {
        if (Heading(line))
            return;
        switch (section_) {
            case TSection::Table:
                TableLine(line);
                break;
            case TSection::Detailed:
                DetailedLine(line);
                break;
            case TSection::Publics:
                PublicLine(line);
                break;
            case TSection::Lines:
                LineNumbers(line);
                break;
            case TSection::None:
                break;
        }
    }

    // Every heading resets lineData_ and firstLineGroup_. "Publics by Name" switches to None, so
    // the lines of that section are ignored.
    bool Heading(string_view line) {
        TSection next;
        if (line.find("Start         Length     Name                   Class") != string_view::npos)
            next = TSection::Table;
        else if (line.find("Detailed map of segments") != string_view::npos)
            next = TSection::Detailed;
        else if (line.find("Publics by Value") != string_view::npos)
            next = TSection::Publics;
        else if (line.find("Publics by Name") != string_view::npos)
            next = TSection::None;
        else if (line.substr(0, 17) == "Line numbers for ")
            next = TSection::Lines;
        else if (line.substr(0, 23) == "Program entry point at ") {
            uint32_t entry = 0;
            // After the 23-character prefix come 4 segment digits, ':' at column 27 and the offset
            // in columns 28-35. Only the offset is used, and it is added to FBaseOfCode.
            if (line.size() >= 35 && line[27] == ':' && Hex(line, 28, 8, entry))
                map_.FEntryPoint = reinterpret_cast<void*>(uintptr_t{map_.FBaseOfCode + entry});
            next = TSection::None;
        } else
            return false;
        if (section_ == TSection::Detailed)
            LeaveDetailed();
        section_ = next;
        lineData_ = false;
        firstLineGroup_ = true;
        return true;
    }

    // Rows must be numbered 1, 2, 3… in order; a row with any other number is skipped. Rows before
    // the first class containing "data" are code and are stored relative to the first row's start.
    // From that row on, every row is data and is stored relative to its start. Example: code rows
    // at 0x1000 and 0x3000 and data rows at 0x5000 and 0x6000 give 0, 0x2000, 0 and 0x1000.
    void TableLine(string_view line) {
        uint32_t number = 0, start = 0, length = 0;
        if (line.size() <= 46 || line[5] != ':' || line[14] != ' ' || line[23] != 'H' || !Hex(line, 1, 4, number) ||
            !Hex(line, 6, 8, start) || !Hex(line, 15, 8, length) || number != table_.size() + 1)
            return;
        const string_view cls = Trim(line.substr(47, 23));
        if (!dataSeen_ && ContainsNoCase(cls, "data"))
            dataSeen_ = true, dataStart_ = start;
        // When the first row is already data, haveCode_ stays false and Read returns false.
        if (!dataSeen_ && !haveCode_)
            haveCode_ = true, codeStart_ = start;
        const bool code = !dataSeen_;
        table_.push_back({start - (code ? codeStart_ : dataStart_), length, code});
    }

    const TTableSegment* Segment(string_view line) const {
        uint32_t number = 0;
        if (!Hex(line, 1, 4, number) || number == 0 || number > table_.size())
            return nullptr;
        return &table_[number - 1];
    }

    // Keeps the last blank-separated word, cut after its last '=', '\' or '|'; for example
    // "M=Unit1" gives "Unit1". The segment's start is the row's start plus the offset.
    void DetailedLine(string_view line) {
        uint32_t offset = 0, length = 0;
        if (line.size() <= 72 || line[5] != ':' || line[14] != ' ' || line[23] != ' ' || line.substr(24, 2) != "C=" ||
            !Hex(line, 6, 8, offset) || !Hex(line, 15, 8, length))
            return;
        const TTableSegment* s = Segment(line);
        if (!s)
            return;
        string_view word = Trim(line);
        word = word.substr(word.find_last_of(" \t") == string_view::npos ? 0 : word.find_last_of(" \t") + 1);
        const size_t cut = word.find_last_of("=\\|");
        if (cut != string_view::npos)
            word = word.substr(cut + 1);
        if (!budget_.TakeSegment(word.size()))
            return;
        map_.Segment_NewItem(s->code, true, s->start + offset, length, Text(word), false, false);
        detailed_ = true;
    }

    void LeaveDetailed() {
        if (detailed_)
            map_.SortSegments();
        detailed_ = false;
    }

    void PublicLine(string_view line) {
        uint32_t offset = 0;
        if (line.size() <= 13 || line[5] != ':' || !Hex(line, 6, 8, offset))
            return;
        const TTableSegment* s = Segment(line);
        if (!s)
            return;
        const string_view name = PublicName(line.substr(14));
        if (name.empty() || !budget_.TakePublic(name.size()))
            return;
        std::wstring text = Text(name);
        const uint32_t address = s->start + offset;
        // For a code public, the name loses the unit prefix of the segment found at that address,
        // plus the one character after it. For example, unit "Unit1" turns "Unit1.Foo" into "Foo".
        // The length test keeps the name from becoming empty.
        if (s->code) {
            const TMfSegment unit =
                map_.FindSegment(true, reinterpret_cast<void*>(uintptr_t{map_.FBaseOfCode + address}));
            if (unit.IsValid && !unit.Unit_.empty() && text.size() > unit.Unit_.size() + 1 &&
                text.compare(0, unit.Unit_.size(), unit.Unit_) == 0)
                text.erase(0, unit.Unit_.size() + 1);
        }
        map_.Public_NewItem(s->code, text, address, false);
    }

    void LineNumbers(string_view line) {
        line = Trim(line);
        // Blank lines before any data are skipped; the first blank line after data ends the
        // section.
        if (line.empty()) {
            if (lineData_)
                section_ = TSection::None;
            return;
        }
        lineData_ = true;
        size_t pos = 0;
        while (pos < line.size()) {
            const size_t blank = line.find(' ', pos);
            if (blank == string_view::npos)
                break;
            uint32_t number = 0;
            // A number has at most 9 digits, so its decimal value fits in 32 bits.
            bool digits = blank > pos && blank - pos <= 9;
            for (size_t i = pos; digits && i < blank; ++i)
                digits = line[i] >= '0' && line[i] <= '9', number = number * 10 + (line[i] - '0');
            // " SSSS:OOOOOOOO" sits right behind the blank; Segment() reads from column 1 of its view
            const string_view group = line.substr(blank);
            uint32_t offset = 0;
            if (!digits || group.size() < 14 || group[5] != ':' || !Hex(group, 6, 8, offset))
                break;
            const TTableSegment* s = Segment(group);
            if (s && s->code && budget_.TakeLine())
                map_.Line_NewItem(static_cast<int32_t>(number),
                                  reinterpret_cast<void*>(uintptr_t{map_.FBaseOfCode + s->start + offset}),
                                  !firstLineGroup_);
            pos = blank + 14;
            while (pos < line.size() && line[pos] == ' ')
                ++pos;
        }
        // Pairs on the first data line after a heading pass false as the last argument of
        // Line_NewItem; pairs on later lines pass true.
        firstLineGroup_ = false;
    }

    TMapFileItems& map_;
    TSection section_ = TSection::None;
    std::vector<TTableSegment> table_;
    bool haveCode_ = false, dataSeen_ = false, detailed_ = false;
    uint32_t codeStart_ = 0, dataStart_ = 0;
    bool lineData_ = false, firstLineGroup_ = true;
    TSymbolBudget budget_;
};

}  // namespace

// Any exception, such as a failed allocation, gives false. The map keeps whatever was added before
// the exception.
bool ReadLinkerMap(TMapFileItems& map, const std::string& text) {
    try {
        return TLinkerMapReader(map).Read(text);
    } catch (...) {
        return false;
    }
}
