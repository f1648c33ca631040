/*
 * Builds the editor's constant tree rows. Each group function fills a function-local static vector
 * on its first call and returns it by reference, so later calls, and the pointers TreeGroups keeps
 * into these vectors, see the same rows for the rest of the program. Each row pairs a branding tag
 * with a kind, a caption and a help text. Some help texts, the product group's caption and whether
 * the switch rows exist come from Edition(). The glyph group is generated from tables rather than
 * listed: the fixed small glyphs, then every base of the new interface crossed with its variants,
 * then the Q77 buttons.
 */
#include "TreeItems.h"

#include "Reusable/Edition.h"

namespace {

// A tag paired with its caption. In the variant tables, Tag is only the suffix appended to a
// base's tag, and Caption is the word appended to the base's caption.
struct TGlyphFamily {
    const char* Tag;
    const char* Caption;
};

// Glyphs with fixed tags, emitted first and in this order; the first entry, IDB_SEARCH, later
// receives its own help text.
const TGlyphFamily SMALL_GLYPHS[] = {
    {"IDB_SEARCH", "Search-Glyph"},
    {"IDB_KEY", "Key"},
    {"IDB_KEYGEN", "Key-Generator"},
    {"IDB_OPEN", "Open File"},
    {"IDB_ERASE", "Erase"},
    {"IDB_INSERT", "Insert"},
    {"IDB_DELETE", "Delete"},
    {"IDB_EDIT", "Edit"},
    {"IDB_MOVEUP", "Move upwards"},
    {"IDB_MOVEDN", "Move downwards"},
    {"IDB_3D_OPEN", "Open File (3D)"},
    {"IDB_3D_OPEN_FTP", "Open FTP (3D)"},
    {"IDB_3D_PAGE_DOWN", "Page down (3D)"},
    {"IDB_3D_PAGE_UP", "Page Up (3D)"},
    {"IDB_3D_SAVE", "Save (3D)"},
    {"IDB_3D_SAVE_AS", "Save As (3D)"},
    {"IDB_3D_ZOOM_IN", "Zoom In (3D)"},
    {"IDB_3D_ZOOM_OUT", "Zoom Out (3D)"},
    {"IDB_3D_EYE", "Eye (3D)"},
    {"IDB_3D_FILL", "Fill Form (3D)"},
    {"IDB_3D_CHECK", "Check PDF (3D)"},
    {"IDB_3D_CREATE_KVT", "create KVT File (3D)"},
    {"IDB_3D_PRINT_DEFAULT", "Print to Default Printer (3D)"},
    {"IDB_3D_PRINT", "Print (3D)"},
    {"IDB_2D_OK", "Okay"},
    {"IDB_2D_CANCEL", "Cancel"},
    {"IDB_2D_REPEAT", "Repeat"},
    {"IDB_2D_SKIP", "Skip"},
    {"IDB_2D_BACK", "Back"},
    {"IDB_2D_HELP", "Help"},
    {"IDB_2D_INFO", "Info"},
    {"IDB_2D_HAND", "Hand"},
};

// Bases of the IDB_NEWGUI_<base>_<variant> tags with their captions.
const TGlyphFamily NEWGUI_BASES[] = {
    {"AddGroup", "Add Group"},
    {"AddNewFolder", "Add new Folder"},
    {"AddPage", "Add Page"},
    {"AddUser", "Add User"},
    {"Back", "Back"},
    {"CheckDocument", "Check Document"},
    {"ClosedFolder", "Closed Folder"},
    {"Conatcts", "Contacts"},
    {"Delete", "Delete"},
    {"DeleteDocument", "Delete Document"},
    {"DeleteFolder", "Delete Folder"},
    {"DeleteSigning", "Delete Signing"},
    {"DeleteUser", "Delete User"},
    {"DoubleView", "Double View"},
    {"DownloadFromCloud", "Download from Cloud"},
    {"EncryptedAndClosedFolder", "Encrypted and Cosed Folder"},
    {"FileOrDocument", "File or Document"},
    {"FillForm", "Fill Form"},
    {"Filter", "Filter"},
    {"Finish", "Finish"},
    {"FitToScreen", "Fit to Screen"},
    {"FitToWidth", "Fit to Width"},
    {"Group", "Group"},
    {"Help", "Help"},
    {"History", "History"},
    {"Key", "Key"},
    {"LastPage", "Previous Page"},
    {"Lock", "Lock"},
    {"Logout", "Log out"},
    {"Next", "Next"},
    {"NextPage", "Next Page"},
    {"OK", "OK"},
    {"OpenedFolder", "Opened Folder"},
    {"OpenFile", "Open File"},
    {"Print", "Print"},
    {"Profil", "User Profile"},
    {"SaveFile", "Save File"},
    {"SaveFileAsTemplate", "Save File As Template"},
    {"Search", "Search"},
    {"SendFileAsEMail", "Send File As EMail"},
    {"SendInvitation", "Send Invitation"},
    {"ShoppingCart", "Shopping Cart"},
    {"Sign", "Sign"},
    {"SignImage", "Sign Image"},
    {"SignDigi", "Sign Digital"},
    {"StartSignatureSetAssistent", "Start KVT Assistent"},
    {"StartSigningProcess", "Start Signing"},
    {"StopSigning", "Stop Signing"},
    {"UploadToCloud", "Upload to Cloud"},
    {"ViewingMode", "Viewing Mode"},
    {"WorkPlace", "Wotkplace"},
    {"ZoomIn", "Zoom In"},
    {"ZoomOut", "Zoom Out"},
    {"Cancel", "Cancel"},
    {"Repeat", "Repeat"},
};

// Variants for every base except Key and Lock, so each such base yields three rows; e.g. LastPage
// gives the tags IDB_NEWGUI_LastPage_BS, _CS and _GS.
const TGlyphFamily PLAIN_VARIANTS[] = {{"BS", "Blue"}, {"CS", "Color"}, {"GS", "Gray"}};
// The eight variants that only Key and Lock receive. Here "BS" is captioned "Blue" while "Blue" is
// captioned "Dark Blue", so Key with "Blue" becomes the row IDB_NEWGUI_Key_Blue, captioned "Key
// Dark Blue".
const TGlyphFamily COLOURED_VARIANTS[] = {
    {"Blue", "Dark Blue"},         {"BS", "Blue"},       {"Green", "Green"}, {"GS", "Gray"},
    {"LightGreen", "Light Green"}, {"Orange", "Orange"}, {"Red", "Red"},     {"Yellow", "Yellow"},
};

// Q77 button glyphs, appended last with their captions as given.
const TGlyphFamily Q77_GLYPHS[] = {
    {"IDB_Q77_CANCEL", "Q77 Button Cancel"},
    {"IDB_Q77_DOCUMENT", "Q77 Button Document"},
    {"IDB_Q77_JUMPPREV", "Q77 Button Jump Previous Signature"},
    {"IDB_Q77_JUMPNEXT", "Q77 Button Jump Next Signature"},
    {"IDB_Q77_OK", "Q77 Button Ok"},
    {"IDB_Q77_PAGEDOWN", "Q77 Button Page Down"},
    {"IDB_Q77_PAGEUP", "Q77 Button Page Up"},
    {"IDB_Q77_REPEAT", "Q77 Button Repeat"},
    {"IDB_Q77_STARTSIGNING", "Q77 Button Start Signing"},
    {"IDB_Q77_ROTATE", "Q77 Button Rotate"},
    {"IDB_Q77_WAIT", "Q77 Button Wait"},
    {"IDB_Q77_ZOOMIN", "Q77 Button Zoom In"},
    {"IDB_Q77_ZOOMOUT", "Q77 Button Zoom Out"},
};

const char GLYPH_HELP[] = "Image shown for Glyph.";
const char FIRST_GLYPH_HELP[] = "Image shown for intelligent Document Search and Replace Glyph.";

// Emits rows in a fixed order: 32 small glyphs, then 53 bases × 3 plain variants plus 2 bases × 8
// coloured variants (175 rows), then 13 Q77 glyphs, 220 rows in all. Every row is an image row
// with the generic help text until the first row is changed below.
std::vector<TTreeItem> BuildGlyphItems() {
    std::vector<TTreeItem> items;
    for (const auto& glyph : SMALL_GLYPHS)
        items.push_back({glyph.Tag, tikImage, glyph.Caption, GLYPH_HELP});
    for (const auto& base : NEWGUI_BASES) {
        std::string name = base.Tag;
        // Only the bases Key and Lock take the coloured set, and the match is on the exact tag
        // string.
        bool coloured = name == "Key" || name == "Lock";
        const TGlyphFamily* variants = coloured ? COLOURED_VARIANTS : PLAIN_VARIANTS;
        // The count is chosen by the same condition as the pointer, because a plain pointer no
        // longer carries its array's length; mixing the two would read past PLAIN_VARIANTS.
        size_t count = coloured ? std::size(COLOURED_VARIANTS) : std::size(PLAIN_VARIANTS);
        for (size_t i = 0; i < count; ++i) {
            // The tag is IDB_NEWGUI_<base>_<variant> and the caption is the base caption, a space
            // and the variant caption; e.g. LastPage with CS gives IDB_NEWGUI_LastPage_CS,
            // captioned "Previous Page Color".
            items.push_back({"IDB_NEWGUI_" + name + "_" + variants[i].Tag, tikImage,
                             std::string(base.Caption) + " " + variants[i].Caption, GLYPH_HELP});
        }
    }
    for (const auto& glyph : Q77_GLYPHS)
        items.push_back({glyph.Tag, tikImage, glyph.Caption, GLYPH_HELP});
    // front() cannot fail here because SMALL_GLYPHS is non-empty, so the first row is always
    // IDB_SEARCH, and it alone gets the longer help text.
    items.front().HelpText = FIRST_GLYPH_HELP;
    return items;
}

}  // namespace

// Five text rows; four of the help texts are read from Edition() when the vector is first built.
const std::vector<TTreeItem>& GENERAL_ITEMS() {
    static const std::vector<TTreeItem> items = {
        {"Dialogs Caption", tikText, "Dialogs caption", "Caption text for message boxes and dialogs."},
        {"Company name", tikText, "Company name", Edition().HelpCompanyName},
        {"Company full name", tikText, "Company name (full)", Edition().HelpCompanyFullName},
        {"Country name", tikText, "Country name", Edition().HelpCountryName},
        {"Company URL", tikText, "Company URL", Edition().HelpCompanyURL},
    };
    return items;
}

// The lambda runs once, at the first call, so the row list is fixed by the edition in force at
// that moment.
const std::vector<TTreeItem>& VARNOSK_ITEMS() {
    static const std::vector<TTreeItem> items = [] {
        std::vector<TTreeItem> rows = {
            {ProductTag("product name"), tikText, "Product name", Edition().HelpProductName},
            {ProductTag("Startup Image"), tikImage, "Startup Image", "Image shown at startup."},
            {ProductTag("Left Toolbar Logo"), tikImage, "Left Toolbar Logo",
             "Image shown on the left side of toolbar."},
            {ProductTag("Right Toolbar Logo"), tikImage, "Right Toolbar Logo",
             "Image shown on the right side of toolbar."},
            {ProductTag("Administration Window Logo"), tikImage, "Right Toolbar Logo Sample",
             "Image shown in administration window as an example of Left Toolbar Logo."},
        };
        // Editions with HasSwitches get two boolean rows after the five fixed ones, seven rows in
        // all; otherwise the group has five rows.
        if (Edition().HasSwitches) {
            rows.push_back({ProductTag("Disable Version in Startup"), tikBoolean, "Disable Version",
                            "Disable Version in startup-screen."});
            rows.push_back({ProductTag("Disable Copyright in Startup"), tikBoolean, "Disable Copy-Right",
                            "Disable Copy-Right in startup-screen\"."});
        }
        return rows;
    }();
    return items;
}

const std::vector<TTreeItem>& VARNOSK_GLYPHS_ITEMS() {
    // Built once by BuildGlyphItems on first use; every later call returns the same vector.
    static const std::vector<TTreeItem> items = BuildGlyphItems();
    return items;
}

// Six driver rows, mixing text and image kinds.
const std::vector<TTreeItem>& DRIVER_ITEMS() {
    static const std::vector<TTreeItem> items = {
        {"LCD Signing Text", tikText, "Signing Text", "Text shown on the top of LCD during signing."},
        {"LCD Logo Text", tikText, "LCD Logo Text", "Text shown together with Logo Image after signing."},
        {"LCD Logo", tikImage, "LCD Logo Image", "Image shown together with Logo Text after signing."},
        {"Driver Logo", tikImage, "Driver Logo Image", "Image shown in a top left corner of the driver window."},
        {"Driver Copyright Link Image", tikImage, "Driver Link Image", "Image shown as a background for the web link."},
        {"Driver Copyright Link Text", tikText, "Web link", "HTTP link that points to a home page."},
    };
    return items;
}

// Each group holds a pointer to a function-local static vector that lives until the program ends,
// so the pointer stays valid. Calling the group functions here also builds their rows if they do
// not exist yet. The second group's caption is taken from Edition().
const std::vector<TTreeGroup>& TreeGroups() {
    static const std::vector<TTreeGroup> groups = {
        {"General", &GENERAL_ITEMS()},
        {Edition().ProductGroupCaption, &VARNOSK_ITEMS()},
        {"Glyph Support", &VARNOSK_GLYPHS_ITEMS()},
        {"Device Driver", &DRIVER_ITEMS()},
    };
    return groups;
}
