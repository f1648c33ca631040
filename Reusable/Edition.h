#pragma once
// The description of one edition of the branding editor: every constant that differs between the two programs.
// Edition() is defined by each program (and test program) in its own source file; the two instances live here.
#include <string>

struct TEdition {
    const char* ProgramName;          // "Velmora" / "Talvesk"
    const char* ProductWord;          // word of the product tags: "Varnosk" / "Brelvan"
    const char* OtherProductWord;     // a tag name holding it makes the load refuse the file
    bool HasSwitches;                 // the switch table (BRANDING_BOOLEAN) exists
    const char* CaptionBase;          // window caption; " - [" + name + "]" follows once a name is known
    const char* InstallKey;           // HKLM key of the signing application's install location
    const char* ProductGroupCaption;  // tree group of the product tags
    const char* HelpCompanyName;      // "Company name" help text
    const char* HelpCompanyFullName;  // "Company full name" help text
    const char* HelpCountryName;      // "Country name" help text
    const char* HelpCompanyURL;       // "Company URL" help text
    const char* HelpProductName;      // product name help text
};

extern const TEdition EDITION_FIRST;
extern const TEdition EDITION_SECOND;

// The edition this program is built as; defined once per program.
const TEdition& Edition();

// Tag name built from the edition's product word: ProductTag("Startup Image") = "Varnosk Startup Image".
std::string ProductTag(const char* rest);
