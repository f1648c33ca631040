#pragma once
// Control IDs of the editor window (window class "TMainForm"); the GUI tests find controls by them.
// Controls inside the panels and the group box are descendants of the window, not direct children.

inline constexpr char MAINFORM_CLASS[] = "TMainForm";

inline constexpr int IDC_TREEVIEW1 = 101;
inline constexpr int IDC_PANELTEXT = 102;
inline constexpr int IDC_LABELTEXT = 103;
inline constexpr int IDC_EDITTEXT = 104;
inline constexpr int IDC_CHECKBOXDISABLE = 105;
inline constexpr int IDC_LABELLEFT = 106;
inline constexpr int IDC_EDITLEFT = 107;
inline constexpr int IDC_UPDOWN1 = 108;
inline constexpr int IDC_LABELTOP = 109;
inline constexpr int IDC_EDITTOP = 110;
inline constexpr int IDC_UPDOWN2 = 111;
inline constexpr int IDC_PANELIMAGE = 112;
inline constexpr int IDC_IMAGE1 = 113;
inline constexpr int IDC_BITBTNCLEAR = 114;
inline constexpr int IDC_BITBTNDEFAULT = 115;
inline constexpr int IDC_BITBTNSAVE = 116;
inline constexpr int IDC_MEMOHELP = 117;
inline constexpr int IDC_GROUPBOX1 = 118;
inline constexpr int IDC_LABEL1 = 119;
inline constexpr int IDC_EDITQVFILENAME = 120;
inline constexpr int IDC_BUTTONLOADQVFILE = 121;
inline constexpr int IDC_BUTTONLOAD = 122;
inline constexpr int IDC_BUTTONSAVE = 123;
inline constexpr int IDC_BUTTONSETCURRENTTODRIVER = 124;
inline constexpr int IDC_BUTTONEXIT = 125;
