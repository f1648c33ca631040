#pragma once
// The editor's tree rows: four groups of constant rows, built once from Edition() on first use.
// Rows never move; PTreeItem pointers stay valid for the program's lifetime.
#include <string>
#include <vector>

enum TTreeItemKind { tikImage = 0, tikText = 1, tikBoolean = 2 };

struct TTreeItem {
    std::string TagName;
    TTreeItemKind Kind;
    std::string ItemText;  // node caption
    std::string HelpText;
};
using PTreeItem = const TTreeItem*;

// Image indexes of the tree's image list.
inline constexpr int IMGLIST_EMPTY = 0;
inline constexpr int IMGLIST_TEXT = 1;
inline constexpr int IMGLIST_IMAGE = 2;
inline constexpr int IMGLIST_DIR = 3;
inline constexpr int IMGLIST_BOOL = 4;

const std::vector<TTreeItem>& GENERAL_ITEMS();         // group "General"
const std::vector<TTreeItem>& VARNOSK_ITEMS();         // group named after the product (Edition())
const std::vector<TTreeItem>& VARNOSK_GLYPHS_ITEMS();  // group "Glyph Support"
const std::vector<TTreeItem>& DRIVER_ITEMS();          // group "Device Driver"

struct TTreeGroup {
    std::string Caption;
    const std::vector<TTreeItem>* Items;
};
// The groups in tree order.
const std::vector<TTreeGroup>& TreeGroups();
