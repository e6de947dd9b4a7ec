#pragma once

// The About box: product, version, the maker's contact address (a click
// opens a new mail), the machine's physical memory, and a short comment.
// Made for each showing and released after it.

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

namespace cw {

class TfrmAboutDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* ContactAddress = "corvane-webserver@example.org";
  static constexpr const char* CommentText =
      "CorvaneWebServer is a little HTTP server utility used just for testing your local web "
      "pages throught a HTTP server.\r\n";

  explicit TfrmAboutDlg(QWidget* parent = nullptr);

  // Opens a new message to the maker in the desktop's mail program; nothing
  // is reported when there is none.
  void lbWebLinkClick();
  void BtnOkClick();

 protected:
  // OK is the cancel button too: Escape and the close box close with OK.
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();

  QLabel* imgProductIcon;
  QLabel* lbProductName1;
  QLabel* lbProductName2;
  QLabel* lbVersion;
  QLabel* lbWebLink;
  QFrame* BevelMidt;
  QLabel* lbMemory1;
  QLabel* lbMemory2;
  QPushButton* BtnOk;
  QFrame* pnlComments;
  QLabel* lbComments;
};

}  // namespace cw
