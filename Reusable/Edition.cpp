#include "Reusable/Edition.h"

// Constants that stay the same in both editions (predefined file "QVVarnosk.qbx", its label "Varnosk:", the
// driver's registry key and value, the application title) are not part of the description.

const TEdition EDITION_FIRST = {
    "Velmora",
    "Varnosk",
    "Brelvan",
    true,
    "Quorvane Branding File Editor",
    "SOFTWARE\\Quorvane\\Varnosk",
    "Varnosk",
    "Company name, e.g. Quorvane.",
    "Full company name, e.g. Quorvane GmbH.",
    "Country name (e.g. Germany).",
    "Company URL (e.g. http://www.quorvane.example).",
    "Product name. Default value: \"Varnosk\".",
};

const TEdition EDITION_SECOND = {
    "Talvesk",
    "Brelvan",
    "Varnosk",
    false,
    "Quorvane International Branding File Editor",
    "SOFTWARE\\Quorvane\\Brelvan",
    "Brelvan",
    "Company name, e.g. Quorvane International.",
    "Full company name, e.g. Quorvane International GmbH.",
    "Country name (e.g. United States of America).",
    "Company URL (e.g. http://www.quorvane-international.example).",
    "Product name. Default value: \"Brelvan\".",
};

std::string ProductTag(const char* rest) {
    return std::string(Edition().ProductWord) + " " + rest;
}
