/*
 * Holds the helpers shared by the send tests. WriteBytes and ReadBytes move whole files, and
 * TScratch keeps a folder per process. TakeRecord polls for a file that a recorder process writes
 * as ".part" and then renames. TMailtoCommand rewrites the registered "mailto:" command and
 * restores the default on scope exit. TMapiRecorder sets the variables MapiRecorder.cpp reads and
 * parses its hexadecimal line record with FromHex, Words and ParseMapiRecord. Construct the
 * recorder before the call that reaches MAPISendMail, and call Take after it returns.
 */
#pragma once
// Helpers of the send tests: a scratch folder, the mail client's recorders (tests/zunExcept/send) and the
// registered "mailto:" command set for one case.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunStrings.h"

namespace sendtest {

// The command that the prefix set-up registers.
constexpr wchar_t kDefaultMailtoCommand[] = L"\"%SystemRoot%\\system32\\zunmailto.exe\" \"%1\"";
// The key under HKEY_CLASSES_ROOT whose default value TMailtoCommand::Set writes.
constexpr wchar_t kMailtoKey[] = L"mailto\\shell\\open\\command";

// The file is created or truncated; it answers true only when every byte was written, so a short
// write counts as failure.
inline bool WriteBytes(const std::wstring& file, const std::string& data) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                    written == data.size();
    CloseHandle(h);
    return ok;
}

// Sharing read and write lets a file still held open by another process be read; an empty file
// answers true with empty data.
inline bool ReadBytes(const std::wstring& file, std::string& data) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const DWORD n = GetFileSize(h, nullptr);
    data.assign(n == INVALID_FILE_SIZE ? 0 : n, '\0');
    DWORD got = 0;
    const bool ok = ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &got, nullptr) && got == data.size();
    CloseHandle(h);
    return ok;
}

// A fresh folder under the system's temporary folder, emptied and removed at the end.
class TScratch {
  public:
    explicit TScratch(const std::wstring& name) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // For example, name "zunSend9x" in process 1234 gives "<temp>zunSend9x.1234\". The process
        // id keeps parallel test processes apart, and the trailing backslash lets operator/ append
        // a bare name.
        dir_ = std::wstring(temp) + name + L"." + std::to_wstring(GetCurrentProcessId()) + L"\\";
        // Clearing first removes files left by an earlier run that had the same process id.
        Clear();
        CreateDirectoryW(dir_.c_str(), nullptr);
    }
    ~TScratch() { Clear(); }
    const std::wstring& Dir() const { return dir_; }
    std::wstring operator/(const std::wstring& name) const { return dir_ + name; }

  private:
    // Only top-level files are deleted; if a subfolder exists, RemoveDirectoryW fails and the
    // folder stays.
    void Clear() const {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((dir_ + L"*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    DeleteFileW((dir_ + fd.cFileName).c_str());
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        RemoveDirectoryW(dir_.c_str());
    }
    std::wstring dir_;
};

// Waits (at most 30 s: a hang guard) for a recorder's file and answers its bytes, deleting it.
inline bool TakeRecord(const std::wstring& file, std::string& data) {
    // 600 tries with a 50 ms sleep each give the 30 s limit; the recorders rename a finished
    // ".part" file, so once the name exists its content is complete.
    for (int i = 0; i < 600; ++i) {
        if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES && ReadBytes(file, data)) {
            DeleteFileW(file.c_str());
            return true;
        }
        Sleep(50);
    }
    return false;
}

// The registered "mailto:" command for one scope; the prefix's own afterwards.
class TMailtoCommand {
  public:
    explicit TMailtoCommand(const std::wstring& command) { Set(command); }
    // The prefix's default command is restored, not whatever value was there before the scope.
    ~TMailtoCommand() { Set(kDefaultMailtoCommand); }
    // The size is in bytes including the terminator, for example 10 characters give 22 bytes;
    // false when the key cannot be opened or written.
    static bool Set(const std::wstring& command) {
        HKEY key;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kMailtoKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return false;
        const bool ok = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                       static_cast<DWORD>((command.size() + 1) * 2)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
};

// One recorded MAPISendMail call (see MapiRecorder.cpp).
struct TMapiRecip {
    unsigned recipClass = 0;
    std::string name, address;
};
struct TMapiFile {
    long position = 0;
    std::string path, name, data;
    long long size = -1;
};
struct TMapiRecord {
    unsigned flags = 0;
    bool topmost = false;
    int probe = -1;  // -1: no probe
    std::string module, subject, note;
    std::vector<TMapiRecip> recips;
    std::vector<TMapiFile> files;
};

// A "-" (empty) and a "!" (null) both give an empty string, so the two cases cannot be told apart
// here. Each pair of digits gives one byte, for example "4a75" gives "Ju". A trailing odd digit is
// dropped.
inline std::string FromHex(const std::string& hex) {
    if (hex == "-" || hex == "!")
        return {};
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Splits at every single space and keeps the empty words between adjacent spaces, so "a  b" gives
// {"a", "", "b"} and "" gives {""}.
inline std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos <= line.size()) {
        const size_t next = line.find(' ', pos);
        words.push_back(line.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return words;
}

// Lines without '=' are skipped, and unknown keys such as parent and recips are ignored. A recip
// line needs exactly 3 words and a file line exactly 5, or the line is dropped. In a file line
// word 3 is the size and word 4 the data, matching TMapiFile's member order.
inline TMapiRecord ParseMapiRecord(const std::string& text) {
    TMapiRecord r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        const std::vector<std::string> w = Words(value);
        if (key == "flags")
            r.flags = static_cast<unsigned>(std::stoul(value));
        else if (key == "topmost")
            r.topmost = value == "1";
        else if (key == "module")
            r.module = FromHex(value);
        else if (key == "probe")
            r.probe = std::stoi(value);
        else if (key == "subject")
            r.subject = FromHex(value);
        else if (key == "note")
            r.note = FromHex(value);
        else if (key == "recip" && w.size() == 3)
            r.recips.push_back({static_cast<unsigned>(std::stoul(w[0])), FromHex(w[1]), FromHex(w[2])});
        else if (key == "file" && w.size() == 5)
            r.files.push_back({std::stol(w[0]), FromHex(w[1]), FromHex(w[2]), FromHex(w[4]), std::stoll(w[3])});
    }
    return r;
}

// ZUN_MAPI_RECORD (and ZUN_MAPI_ANSWER) for one scope.
class TMapiRecorder {
  public:
    // The old record is deleted so Take cannot return an earlier call's file; an answer of 0 makes
    // MAPISendMail return SUCCESS_SUCCESS.
    TMapiRecorder(const std::wstring& record, int answer) : record_(record) {
        SetEnvironmentVariableW(L"ZUN_MAPI_RECORD", record.c_str());
        SetEnvironmentVariableW(L"ZUN_MAPI_ANSWER", std::to_wstring(answer).c_str());
        DeleteFileW(record.c_str());
    }
    // With the variables cleared, later MAPISendMail calls record nothing and answer
    // MAPI_E_FAILURE.
    ~TMapiRecorder() {
        SetEnvironmentVariableW(L"ZUN_MAPI_RECORD", nullptr);
        SetEnvironmentVariableW(L"ZUN_MAPI_ANSWER", nullptr);
    }
    // The call's record; false when the recorder wrote none (it writes before it answers).
    bool Take(TMapiRecord& r) const {
        // Unlike TakeRecord, this does not poll; it reads once, since the DLL writes within the
        // call itself.
        std::string text;
        if (GetFileAttributesW(record_.c_str()) == INVALID_FILE_ATTRIBUTES || !ReadBytes(record_, text))
            return false;
        DeleteFileW(record_.c_str());
        r = ParseMapiRecord(text);
        return true;
    }

  private:
    std::wstring record_;
};

}  // namespace sendtest
