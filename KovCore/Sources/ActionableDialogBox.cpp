/*
 * Turns the dialog's item trees into one indented text report and shows it in a debug dialog.
 * ReportText walks at most MAX_WRITTEN_ITEMS top-level items through FillStack, which recurses
 * into the children with a prefix four spaces deeper at each level.
 */
#include "KovCore/Headers/ActionableDialogBox.h"

#include "KovCore/Headers/MessageDlg.h"

namespace Kovan
{
  TActionDialog::~TActionDialog()
  {
    while (FItemList.size() != 0)
      FItemList.pop_back();
  }

  void TActionDialog::FillStack(const TDialogItem& parItem, stream_type& parStream, const ewstring& parPrefix, const TDialogItem* parParent)
  {
    // A child that repeats its parent's message, file, line and column writes no line of its own,
    // though its children are still written. A child that repeats only the message gets its
    // location but not the text.
    const bool sameMessage = parParent != nullptr && parItem.Message() == parParent->Message();
    const bool repeatsParent = sameMessage && parItem.FileName() == parParent->FileName() && parItem.Line() == parParent->Line() &&
                               parItem.Column() == parParent->Column();
    if (!repeatsParent)
    {
      parStream << parPrefix;
      if (!parItem.FileName().empty())
        parStream << L"@file:" << parItem.FileName() << L"@(" << parItem.Line() << L":" << parItem.Column() << L") ";
      if (!sameMessage)
        parStream << parItem.Message();
      parStream << L"\n";
    }
    const ewstring childPrefix = parPrefix + ewstring(L"    ");
    for (const TDialogItem& child : parItem.Children())
      FillStack(child, parStream, childPrefix, &parItem);
  }

  ewstring TActionDialog::ReportText() const
  {
    stream_type stream;
    const ewstring noPrefix;
    const size_t count = FItemList.size();
    // Items past MAX_WRITTEN_ITEMS are only counted, and the closing line tells how many were left
    // out.
    for (size_t i = 0; i < count && i < MAX_WRITTEN_ITEMS; ++i)
      FillStack(FItemList[i], stream, noPrefix, nullptr);
    if (count > MAX_WRITTEN_ITEMS)
      stream << L"Too many errors to log them all : " << (count - MAX_WRITTEN_ITEMS) << L" not logged";
    const auto text = stream.str();
    return ewstring(text.c_str(), text.size());
  }

  int TActionDialog::Show() const
  {
    DebugDialog(ReportText(), ewstring(L"Erreurs KDF"), 1, 1);
    return 0;
  }
}
