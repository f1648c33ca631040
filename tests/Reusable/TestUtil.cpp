/*
 * Shared helpers for the branding tests: repeatable pattern bitmaps, a filler that gives every
 * string, switch and image of a document a value, whole-file reads and writes and unique temp
 * folders through the Win32 API, a builder for hand-made byte streams, and the expected image
 * table. PopulateFully sizes each image from its BRANDING_IMAGES row and seeds its pattern with
 * the row index, so a filled document can be saved, reloaded and compared pixel by pixel against
 * freshly built bitmaps. TBytes calls chain and the result is read from its b member. ExpectedName
 * reads Edition() on every call, so names in EXPECTED_IMAGES follow whichever edition is active.
 */
#include "tests/Reusable/TestUtil.h"

#include <windows.h>

#include <stdexcept>

#include "Reusable/Edition.h"

// Each channel mixes x, y and seed in its own way and keeps the low 8 bits; red goes in the lowest
// byte, green next, blue in bits 16 to 23, and the top byte stays 0. For seed 0 at x 1, y 2: r = 7
// + 26 = 33, g = 2, b = 1 + 6 = 7, giving 0x070221.
uint32_t PatternColour(uint32_t seed, int x, int y) {
    uint32_t r = (x * 7 + y * 13 + seed * 31) & 0xFF;
    uint32_t g = (x * y + seed * 3) & 0xFF;
    uint32_t b = (x + 3 * y + seed * 5) & 0xFF;
    return r | (g << 8) | (b << 16);
}

// Sets every pixel row by row, so the same size and seed always give the same picture; the caller
// owns the returned bitmap.
std::unique_ptr<TBitmap> PatternBitmap(int width, int height, uint32_t seed) {
    auto bmp = std::make_unique<TBitmap>(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bmp->SetPixel(x, y, PatternColour(seed, x, y));
    return bmp;
}

// Gives every field a value that differs from the cleared state, so a round trip that drops or
// mixes up a field shows up.
void PopulateFully(TBrandingFile& doc) {
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i) {
        // The text holds the tag name, so every text is different, followed by three bytes above
        // 0x7F, so characters outside plain ASCII are exercised.
        doc.Strings[i].Text = "Text of " + BRANDING_STRINGS(i).TagName + " \xE4\xF6\xFC";
        // Left runs from -7 at index 0 through -1 at index 2 to 2 at index 3, so negative
        // positions are covered; Top starts at 1000 and grows by 1 per index.
        doc.Strings[i].Left = i * 3 - 7;
        doc.Strings[i].Top = 1000 + i;
    }
    // In an edition without switches the count is 0 and this loop does nothing.
    for (int i = 0; i < BrandingBooleanCount(); ++i)
        doc.Values[i].Value = true;
    // Each image gets exactly its table width and height, and its index as the seed.
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i)
        doc.Images[i].Image = PatternBitmap(BRANDING_IMAGES(i).Width, BRANDING_IMAGES(i).Height, i);
}

// Only a failed open throws. The buffer is sized from the low 32 bits of the file size, an empty
// file skips the read, and the result is cut to the bytes actually read, so a short read returns
// fewer bytes instead of failing.
std::vector<uint8_t> ReadFileBytes(const std::string& fileName) {
    HANDLE h = CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + fileName);
    std::vector<uint8_t> data(GetFileSize(h, nullptr));
    DWORD done = 0;
    if (!data.empty())
        ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
    CloseHandle(h);
    data.resize(done);
    return data;
}

// CREATE_ALWAYS creates the file or truncates an existing one, and an empty vector leaves an empty
// file; sharing is 0, so no other handle can open it while it is being written.
void WriteFileBytes(const std::string& fileName, const std::vector<uint8_t>& bytes) {
    HANDLE h = CreateFileA(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + fileName);
    DWORD done = 0;
    if (!bytes.empty())
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(h);
}

// Tries names made of the temp path, the prefix, the process id, "_" and a counter that persists
// across calls, for example prefix "bt" in process 42 giving "bt42_1" then "bt42_2". A folder that
// already exists moves on to the next number, and any other error throws. The returned path ends
// in a backslash, so file names can be appended directly.
std::string NewTempDir(const std::string& prefix) {
    char base[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, base);
    static int counter = 0;
    for (;;) {
        std::string dir =
            std::string(base) + prefix + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
        if (CreateDirectoryA(dir.c_str(), nullptr))
            return dir + "\\";
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot create " + dir);
    }
}

// Appends the characters followed by a 0 terminator, which is how tags and text are laid out in
// the streams; Raw appends the same characters without the terminator.
TBytes& TBytes::Str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
}
TBytes& TBytes::Raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
}
// Writes the least significant byte first, so 12 becomes 0C 00 00 00.
TBytes& TBytes::U32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
TBytes& TBytes::U8(uint8_t v) {
    b.push_back(v);
    return *this;
}

// Only a leading '@' is replaced, by the active edition's product word, and the space after it is
// kept, so "@ Startup Image" becomes the product word plus " Startup Image"; empty names and all
// other names come back unchanged.
std::string ExpectedName(const char* name) {
    std::string s = name;
    if (!s.empty() && s[0] == '@')
        s = Edition().ProductWord + s.substr(1);
    return s;
}

// The order must match BRANDING_IMAGES row for row, because the table test compares by index.
// Sizes are 32x16 for the plain IDB_ rows, 42x32 for the NEWGUI rows and 28x28 for the last
// thirteen rows.
const TExpectedImage EXPECTED_IMAGES[227] = {
    {"@ Startup Image", 465, 281},
    {"@ Left Toolbar Logo", 166, 64},
    {"@ Right Toolbar Logo", 225, 54},
    {"@ Administration Window Logo", 345, 103},
    {"LCD Logo", 155, 77},
    {"Driver Copyright Link Image", 129, 22},
    {"Driver Logo", 70, 33},
    {"IDB_SEARCH", 32, 16},
    {"IDB_KEY", 32, 16},
    {"IDB_KEYGEN", 32, 16},
    {"IDB_OPEN", 32, 16},
    {"IDB_ERASE", 32, 16},
    {"IDB_INSERT", 32, 16},
    {"IDB_DELETE", 32, 16},
    {"IDB_EDIT", 32, 16},
    {"IDB_MOVEUP", 32, 16},
    {"IDB_MOVEDN", 32, 16},
    {"IDB_3D_OPEN", 32, 16},
    {"IDB_3D_OPEN_FTP", 32, 16},
    {"IDB_3D_PAGE_DOWN", 32, 16},
    {"IDB_3D_PAGE_UP", 32, 16},
    {"IDB_3D_SAVE", 32, 16},
    {"IDB_3D_SAVE_AS", 32, 16},
    {"IDB_3D_ZOOM_IN", 32, 16},
    {"IDB_3D_ZOOM_OUT", 32, 16},
    {"IDB_3D_EYE", 32, 16},
    {"IDB_3D_FILL", 32, 16},
    {"IDB_3D_CHECK", 32, 16},
    {"IDB_3D_CREATE_KVT", 32, 16},
    {"IDB_3D_PRINT_DEFAULT", 32, 16},
    {"IDB_3D_PRINT", 32, 16},
    {"IDB_2D_OK", 32, 16},
    {"IDB_2D_CANCEL", 32, 16},
    {"IDB_2D_REPEAT", 32, 16},
    {"IDB_2D_SKIP", 32, 16},
    {"IDB_2D_BACK", 32, 16},
    {"IDB_2D_HELP", 32, 16},
    {"IDB_2D_INFO", 32, 16},
    {"IDB_2D_HAND", 32, 16},
    {"IDB_NEWGUI_AddGroup_BS", 42, 32},
    {"IDB_NEWGUI_AddGroup_CS", 42, 32},
    {"IDB_NEWGUI_AddGroup_GS", 42, 32},
    {"IDB_NEWGUI_AddNewFolder_BS", 42, 32},
    {"IDB_NEWGUI_AddNewFolder_CS", 42, 32},
    {"IDB_NEWGUI_AddNewFolder_GS", 42, 32},
    {"IDB_NEWGUI_AddPage_BS", 42, 32},
    {"IDB_NEWGUI_AddPage_CS", 42, 32},
    {"IDB_NEWGUI_AddPage_GS", 42, 32},
    {"IDB_NEWGUI_AddUser_BS", 42, 32},
    {"IDB_NEWGUI_AddUser_CS", 42, 32},
    {"IDB_NEWGUI_AddUser_GS", 42, 32},
    {"IDB_NEWGUI_Back_BS", 42, 32},
    {"IDB_NEWGUI_Back_CS", 42, 32},
    {"IDB_NEWGUI_Back_GS", 42, 32},
    {"IDB_NEWGUI_CheckDocument_BS", 42, 32},
    {"IDB_NEWGUI_CheckDocument_CS", 42, 32},
    {"IDB_NEWGUI_CheckDocument_GS", 42, 32},
    {"IDB_NEWGUI_ClosedFolder_BS", 42, 32},
    {"IDB_NEWGUI_ClosedFolder_CS", 42, 32},
    {"IDB_NEWGUI_ClosedFolder_GS", 42, 32},
    {"IDB_NEWGUI_Conatcts_BS", 42, 32},
    {"IDB_NEWGUI_Conatcts_CS", 42, 32},
    {"IDB_NEWGUI_Conatcts_GS", 42, 32},
    {"IDB_NEWGUI_Delete_BS", 42, 32},
    {"IDB_NEWGUI_Delete_CS", 42, 32},
    {"IDB_NEWGUI_Delete_GS", 42, 32},
    {"IDB_NEWGUI_DeleteDocument_BS", 42, 32},
    {"IDB_NEWGUI_DeleteDocument_CS", 42, 32},
    {"IDB_NEWGUI_DeleteDocument_GS", 42, 32},
    {"IDB_NEWGUI_DeleteFolder_BS", 42, 32},
    {"IDB_NEWGUI_DeleteFolder_CS", 42, 32},
    {"IDB_NEWGUI_DeleteFolder_GS", 42, 32},
    {"IDB_NEWGUI_DeleteSigning_BS", 42, 32},
    {"IDB_NEWGUI_DeleteSigning_CS", 42, 32},
    {"IDB_NEWGUI_DeleteSigning_GS", 42, 32},
    {"IDB_NEWGUI_DeleteUser_BS", 42, 32},
    {"IDB_NEWGUI_DeleteUser_CS", 42, 32},
    {"IDB_NEWGUI_DeleteUser_GS", 42, 32},
    {"IDB_NEWGUI_DoubleView_BS", 42, 32},
    {"IDB_NEWGUI_DoubleView_CS", 42, 32},
    {"IDB_NEWGUI_DoubleView_GS", 42, 32},
    {"IDB_NEWGUI_DownloadFromCloud_BS", 42, 32},
    {"IDB_NEWGUI_DownloadFromCloud_CS", 42, 32},
    {"IDB_NEWGUI_DownloadFromCloud_GS", 42, 32},
    {"IDB_NEWGUI_EncryptedAndClosedFolder_BS", 42, 32},
    {"IDB_NEWGUI_EncryptedAndClosedFolder_CS", 42, 32},
    {"IDB_NEWGUI_EncryptedAndClosedFolder_GS", 42, 32},
    {"IDB_NEWGUI_FileOrDocument_BS", 42, 32},
    {"IDB_NEWGUI_FileOrDocument_CS", 42, 32},
    {"IDB_NEWGUI_FileOrDocument_GS", 42, 32},
    {"IDB_NEWGUI_FillForm_BS", 42, 32},
    {"IDB_NEWGUI_FillForm_CS", 42, 32},
    {"IDB_NEWGUI_FillForm_GS", 42, 32},
    {"IDB_NEWGUI_Filter_BS", 42, 32},
    {"IDB_NEWGUI_Filter_CS", 42, 32},
    {"IDB_NEWGUI_Filter_GS", 42, 32},
    {"IDB_NEWGUI_Finish_BS", 42, 32},
    {"IDB_NEWGUI_Finish_CS", 42, 32},
    {"IDB_NEWGUI_Finish_GS", 42, 32},
    {"IDB_NEWGUI_FitToScreen_BS", 42, 32},
    {"IDB_NEWGUI_FitToScreen_CS", 42, 32},
    {"IDB_NEWGUI_FitToScreen_GS", 42, 32},
    {"IDB_NEWGUI_FitToWidth_BS", 42, 32},
    {"IDB_NEWGUI_FitToWidth_CS", 42, 32},
    {"IDB_NEWGUI_FitToWidth_GS", 42, 32},
    {"IDB_NEWGUI_Group_BS", 42, 32},
    {"IDB_NEWGUI_Group_CS", 42, 32},
    {"IDB_NEWGUI_Group_GS", 42, 32},
    {"IDB_NEWGUI_Help_BS", 42, 32},
    {"IDB_NEWGUI_Help_CS", 42, 32},
    {"IDB_NEWGUI_Help_GS", 42, 32},
    {"IDB_NEWGUI_History_BS", 42, 32},
    {"IDB_NEWGUI_History_CS", 42, 32},
    {"IDB_NEWGUI_History_GS", 42, 32},
    {"IDB_NEWGUI_Key_Blue", 42, 32},
    {"IDB_NEWGUI_Key_BS", 42, 32},
    {"IDB_NEWGUI_Key_Green", 42, 32},
    {"IDB_NEWGUI_Key_GS", 42, 32},
    {"IDB_NEWGUI_Key_LightGreen", 42, 32},
    {"IDB_NEWGUI_Key_Orange", 42, 32},
    {"IDB_NEWGUI_Key_Red", 42, 32},
    {"IDB_NEWGUI_Key_Yellow", 42, 32},
    {"IDB_NEWGUI_LastPage_BS", 42, 32},
    {"IDB_NEWGUI_LastPage_CS", 42, 32},
    {"IDB_NEWGUI_LastPage_GS", 42, 32},
    {"IDB_NEWGUI_Lock_Blue", 42, 32},
    {"IDB_NEWGUI_Lock_BS", 42, 32},
    {"IDB_NEWGUI_Lock_Green", 42, 32},
    {"IDB_NEWGUI_Lock_GS", 42, 32},
    {"IDB_NEWGUI_Lock_LightGreen", 42, 32},
    {"IDB_NEWGUI_Lock_Orange", 42, 32},
    {"IDB_NEWGUI_Lock_Red", 42, 32},
    {"IDB_NEWGUI_Lock_Yellow", 42, 32},
    {"IDB_NEWGUI_Logout_BS", 42, 32},
    {"IDB_NEWGUI_Logout_CS", 42, 32},
    {"IDB_NEWGUI_Logout_GS", 42, 32},
    {"IDB_NEWGUI_Next_BS", 42, 32},
    {"IDB_NEWGUI_Next_CS", 42, 32},
    {"IDB_NEWGUI_Next_GS", 42, 32},
    {"IDB_NEWGUI_NextPage_BS", 42, 32},
    {"IDB_NEWGUI_NextPage_CS", 42, 32},
    {"IDB_NEWGUI_NextPage_GS", 42, 32},
    {"IDB_NEWGUI_OK_BS", 42, 32},
    {"IDB_NEWGUI_OK_CS", 42, 32},
    {"IDB_NEWGUI_OK_GS", 42, 32},
    {"IDB_NEWGUI_OpenedFolder_BS", 42, 32},
    {"IDB_NEWGUI_OpenedFolder_CS", 42, 32},
    {"IDB_NEWGUI_OpenedFolder_GS", 42, 32},
    {"IDB_NEWGUI_OpenFile_BS", 42, 32},
    {"IDB_NEWGUI_OpenFile_CS", 42, 32},
    {"IDB_NEWGUI_OpenFile_GS", 42, 32},
    {"IDB_NEWGUI_Print_BS", 42, 32},
    {"IDB_NEWGUI_Print_CS", 42, 32},
    {"IDB_NEWGUI_Print_GS", 42, 32},
    {"IDB_NEWGUI_Profil_BS", 42, 32},
    {"IDB_NEWGUI_Profil_CS", 42, 32},
    {"IDB_NEWGUI_Profil_GS", 42, 32},
    {"IDB_NEWGUI_SaveFile_BS", 42, 32},
    {"IDB_NEWGUI_SaveFile_CS", 42, 32},
    {"IDB_NEWGUI_SaveFile_GS", 42, 32},
    {"IDB_NEWGUI_SaveFileAsTemplate_BS", 42, 32},
    {"IDB_NEWGUI_SaveFileAsTemplate_CS", 42, 32},
    {"IDB_NEWGUI_SaveFileAsTemplate_GS", 42, 32},
    {"IDB_NEWGUI_Search_BS", 42, 32},
    {"IDB_NEWGUI_Search_CS", 42, 32},
    {"IDB_NEWGUI_Search_GS", 42, 32},
    {"IDB_NEWGUI_SendFileAsEMail_BS", 42, 32},
    {"IDB_NEWGUI_SendFileAsEMail_CS", 42, 32},
    {"IDB_NEWGUI_SendFileAsEMail_GS", 42, 32},
    {"IDB_NEWGUI_SendInvitation_BS", 42, 32},
    {"IDB_NEWGUI_SendInvitation_CS", 42, 32},
    {"IDB_NEWGUI_SendInvitation_GS", 42, 32},
    {"IDB_NEWGUI_ShoppingCart_BS", 42, 32},
    {"IDB_NEWGUI_ShoppingCart_CS", 42, 32},
    {"IDB_NEWGUI_ShoppingCart_GS", 42, 32},
    {"IDB_NEWGUI_Sign_BS", 42, 32},
    {"IDB_NEWGUI_Sign_CS", 42, 32},
    {"IDB_NEWGUI_Sign_GS", 42, 32},
    {"IDB_NEWGUI_SignImage_BS", 42, 32},
    {"IDB_NEWGUI_SignImage_CS", 42, 32},
    {"IDB_NEWGUI_SignImage_GS", 42, 32},
    {"IDB_NEWGUI_SignDigi_BS", 42, 32},
    {"IDB_NEWGUI_SignDigi_CS", 42, 32},
    {"IDB_NEWGUI_SignDigi_GS", 42, 32},
    {"IDB_NEWGUI_StartSignatureSetAssistent_BS", 42, 32},
    {"IDB_NEWGUI_StartSignatureSetAssistent_CS", 42, 32},
    {"IDB_NEWGUI_StartSignatureSetAssistent_GS", 42, 32},
    {"IDB_NEWGUI_StartSigningProcess_BS", 42, 32},
    {"IDB_NEWGUI_StartSigningProcess_CS", 42, 32},
    {"IDB_NEWGUI_StartSigningProcess_GS", 42, 32},
    {"IDB_NEWGUI_StopSigning_BS", 42, 32},
    {"IDB_NEWGUI_StopSigning_CS", 42, 32},
    {"IDB_NEWGUI_StopSigning_GS", 42, 32},
    {"IDB_NEWGUI_UploadToCloud_BS", 42, 32},
    {"IDB_NEWGUI_UploadToCloud_CS", 42, 32},
    {"IDB_NEWGUI_UploadToCloud_GS", 42, 32},
    {"IDB_NEWGUI_ViewingMode_BS", 42, 32},
    {"IDB_NEWGUI_ViewingMode_CS", 42, 32},
    {"IDB_NEWGUI_ViewingMode_GS", 42, 32},
    {"IDB_NEWGUI_WorkPlace_BS", 42, 32},
    {"IDB_NEWGUI_WorkPlace_CS", 42, 32},
    {"IDB_NEWGUI_WorkPlace_GS", 42, 32},
    {"IDB_NEWGUI_ZoomIn_BS", 42, 32},
    {"IDB_NEWGUI_ZoomIn_CS", 42, 32},
    {"IDB_NEWGUI_ZoomIn_GS", 42, 32},
    {"IDB_NEWGUI_ZoomOut_BS", 42, 32},
    {"IDB_NEWGUI_ZoomOut_CS", 42, 32},
    {"IDB_NEWGUI_ZoomOut_GS", 42, 32},
    {"IDB_NEWGUI_Cancel_BS", 42, 32},
    {"IDB_NEWGUI_Cancel_CS", 42, 32},
    {"IDB_NEWGUI_Cancel_GS", 42, 32},
    {"IDB_NEWGUI_Repeat_BS", 42, 32},
    {"IDB_NEWGUI_Repeat_CS", 42, 32},
    {"IDB_NEWGUI_Repeat_GS", 42, 32},
    {"IDB_Q77_CANCEL", 28, 28},
    {"IDB_Q77_DOCUMENT", 28, 28},
    {"IDB_Q77_JUMPPREV", 28, 28},
    {"IDB_Q77_JUMPNEXT", 28, 28},
    {"IDB_Q77_OK", 28, 28},
    {"IDB_Q77_PAGEDOWN", 28, 28},
    {"IDB_Q77_PAGEUP", 28, 28},
    {"IDB_Q77_REPEAT", 28, 28},
    {"IDB_Q77_STARTSIGNING", 28, 28},
    {"IDB_Q77_ROTATE", 28, 28},
    {"IDB_Q77_WAIT", 28, 28},
    {"IDB_Q77_ZOOMIN", 28, 28},
    {"IDB_Q77_ZOOMOUT", 28, 28},
};
