/*
 * Builds the About dialog at a fixed size, placing every widget at absolute pixel positions
 * instead of using layouts. FormCreate runs after all widgets exist and fills in the memory
 * figure, whose position depends on its text. An event filter on the contact label turns a left
 * click into lbWebLinkClick. OK, Escape and the close box all end the dialog through
 * done(Accepted), because reject is routed to BtnOkClick.
 */
#include "window/WebServerAbout.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>

#include "window/SystemMemory.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

// Places the label at left/top and sizes it to its text; nothing moves it afterwards unless the
// caller does.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(left, top);
  label->adjustSize();
  return label;
}

// The style hint lets Qt pick a font of the same kind when the named family is not installed.
QFont ProductFont(const QString& family, QFont::StyleHint hint, int pixels) {
  QFont font(family);
  font.setStyleHint(hint);
  font.setPixelSize(pixels);
  font.setBold(true);
  return font;
}

}  // namespace

TfrmAboutDlg::TfrmAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmAboutDlg"));
  setWindowTitle(QStringLiteral("About"));
  setWindowIcon(ProductIcon());
  // Fixed at 337 × 265; all the coordinates below assume this size.
  setFixedSize(337, 265);

  imgProductIcon = new QLabel(this);
  imgProductIcon->setObjectName(QStringLiteral("imgProductIcon"));
  imgProductIcon->setGeometry(8, 8, 48, 48);
  imgProductIcon->setAlignment(Qt::AlignCenter);
  imgProductIcon->setPixmap(ProductIcon().pixmap(QSize(48, 48)));

  lbProductName1 = new QLabel(QStringLiteral("Corvane"), this);
  lbProductName1->setObjectName(QStringLiteral("lbProductName1"));
  lbProductName1->setFont(ProductFont(QStringLiteral("Times New Roman"), QFont::Serif, 21));
  lbProductName1->move(64, 8);
  lbProductName1->adjustSize();

  lbProductName2 = new QLabel(QStringLiteral("WebServer"), this);
  lbProductName2->setObjectName(QStringLiteral("lbProductName2"));
  lbProductName2->setFont(ProductFont(QStringLiteral("Verdana"), QFont::SansSerif, 24));
  lbProductName2->move(64, 24);
  lbProductName2->adjustSize();

  lbVersion = MakeLabel(this, "lbVersion", QStringLiteral("Version 1.0"), 64, 56);

  lbWebLink = MakeLabel(this, "lbWebLink", QString::fromLatin1(ContactAddress), 64, 88);
  QPalette linkColours = lbWebLink->palette();
  linkColours.setColor(QPalette::WindowText, Qt::blue);
  lbWebLink->setPalette(linkColours);
  QFont underlined = lbWebLink->font();
  underlined.setUnderline(true);
  lbWebLink->setFont(underlined);
  lbWebLink->adjustSize();
  lbWebLink->setToolTip(QStringLiteral("Write to the maker of CorvaneWebServer"));
  // Mouse events on the label pass through this dialog's eventFilter first.
  lbWebLink->installEventFilter(this);

  BevelMidt = new QFrame(this);
  BevelMidt->setObjectName(QStringLiteral("BevelMidt"));
  BevelMidt->setFrameShape(QFrame::HLine);
  BevelMidt->setFrameShadow(QFrame::Sunken);
  BevelMidt->setGeometry(64, 120, 261, 2);

  lbMemory1 = MakeLabel(this, "lbMemory1", QStringLiteral("Memory available to Linux:"), 64, 128);
  // A placeholder at the same spot as its caption; FormCreate replaces the text and moves the
  // label to the right edge.
  lbMemory2 = MakeLabel(this, "lbMemory2", QStringLiteral("0 KB"), 64, 128);
  lbMemory2->setAlignment(Qt::AlignRight | Qt::AlignTop);

  BtnOk = new QPushButton(QStringLiteral("OK"), this);
  BtnOk->setObjectName(QStringLiteral("BtnOk"));
  BtnOk->setGeometry(250, 152, 75, 25);
  BtnOk->setDefault(true);
  BtnOk->setAutoDefault(true);
  connect(BtnOk, &QPushButton::clicked, this, &TfrmAboutDlg::BtnOkClick);

  pnlComments = new QFrame(this);
  pnlComments->setObjectName(QStringLiteral("pnlComments"));
  pnlComments->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  pnlComments->setLineWidth(2);
  pnlComments->setGeometry(64, 192, 261, 62);
  lbComments = new QLabel(QString::fromLatin1(CommentText), pnlComments);
  lbComments->setObjectName(QStringLiteral("lbComments"));
  lbComments->setWordWrap(true);
  lbComments->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Fills the panel's inner area with a 2-pixel inset, so the wrapped text stays clear of the
  // sunken border.
  lbComments->setGeometry(pnlComments->contentsRect().adjusted(2, 2, -2, -2));

  // Runs only after lbWebLink and lbMemory2 exist, because it changes both.
  FormCreate();
  BtnOk->setFocus();
}

void TfrmAboutDlg::FormCreate() {
  ReplaceHandPointCursor();
  lbWebLink->setCursor(HandPointCursor());
  // Shows "0 KB" when sysinfo fails.
  lbMemory2->setText(QString::number(TotalPhysicalMemoryKB()) + QStringLiteral(" KB"));
  lbMemory2->adjustSize();
  // Right-aligned against the same edge as the separator above it.
  lbMemory2->move(325 - lbMemory2->width(), 128);
}

// Builds a mailto URL with a subject query and hands it to the desktop; the result of openUrl is
// ignored.
void TfrmAboutDlg::lbWebLinkClick() {
  QUrl mail;
  mail.setScheme(QStringLiteral("mailto"));
  mail.setPath(QString::fromLatin1(ContactAddress));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("subject"), QStringLiteral("CorvaneWebServer"));
  mail.setQuery(query);
  QDesktopServices::openUrl(mail);
}

void TfrmAboutDlg::BtnOkClick() {
  done(QDialog::Accepted);
}

// Reports Accepted even for Escape, so the caller sees one result for every way of closing.
void TfrmAboutDlg::reject() {
  BtnOkClick();
}

bool TfrmAboutDlg::eventFilter(QObject* watched, QEvent* event) {
  // Only a left-button release that lands inside the label counts, so pressing and dragging off
  // before letting go opens nothing. Returning true keeps the event from the label.
  if (watched == lbWebLink && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      lbWebLink->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
    lbWebLinkClick();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace cw
