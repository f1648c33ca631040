/*
 * Creates each standard control by filling defaults into its own copy of TControlArgs and calling
 * CreateSystem with the system class and style bits. Edits and buttons turn their command
 * notifications into callbacks. A check box goes through the button's CreateStyled and reads or
 * sets its state by message.
 */
#include "Runtime/StdCtrls.h"

void TLabel::Create(TWindow* parent, TControlArgs args) {
    // Only a zero dimension takes the caption's extent: Width 80 with Height 0 keeps 80 and uses
    // the text height.
    if (args.Width == 0 || args.Height == 0) {
        SIZE extent = DefaultTextExtent(args.Caption);
        if (args.Width == 0)
            args.Width = extent.cx;
        if (args.Height == 0)
            args.Height = extent.cy;
    }
    CreateSystem("STATIC", parent, args, SS_LEFT, 0);
}

void TEdit::Create(TWindow* parent, TControlArgs args) {
    if (args.Height == 0)
        args.Height = 21;
    if (args.Color == CLR_INVALID)
        args.Color = GetSysColor(COLOR_WINDOW);
    DWORD style = WS_TABSTOP | ES_AUTOHSCROLL | (args.ReadOnly ? ES_READONLY : 0);
    CreateSystem("EDIT", parent, args, style, WS_EX_CLIENTEDGE);
}

void TEdit::OnCommand(WORD notifyCode) {
    if (notifyCode == EN_CHANGE && OnChange)
        OnChange();
}

void TMemo::Create(TWindow* parent, TControlArgs args) {
    DWORD style = WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;
    CreateSystem("EDIT", parent, args, style, 0);
}

void TButton::Create(TWindow* parent, TControlArgs args) {
    CreateStyled(parent, args, BS_PUSHBUTTON);
}

void TButton::CreateStyled(TWindow* parent, const TControlArgs& args, DWORD style) {
    CreateSystem("BUTTON", parent, args, WS_TABSTOP | style, 0);
}

void TButton::OnCommand(WORD notifyCode) {
    if (notifyCode == BN_CLICKED && OnClick)
        OnClick();
}

void TCheckBox::Create(TWindow* parent, TControlArgs args) {
    CreateStyled(parent, args, BS_AUTOCHECKBOX);
}

bool TCheckBox::Checked() const {
    // An indeterminate state also reads as unchecked.
    return SendMessageA(Handle(), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TCheckBox::SetChecked(bool checked) {
    SendMessageA(Handle(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void TGroupBox::Create(TWindow* parent, TControlArgs args) {
    // There is no WS_TABSTOP, unlike the buttons, so tabbing passes over the frame.
    CreateSystem("BUTTON", parent, args, BS_GROUPBOX, 0);
}
