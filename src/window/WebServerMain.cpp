/*
 * The main window of the server console. It owns the ConsoleModel and shows the model's settings
 * in the top panel, the log and session list, and the request view. Each control writes its change
 * straight into the model's settings, and the Activate action toggles the server. The model's log,
 * live-page count and request capture call wake-ups, which post queued calls to DrainLog,
 * ShowLivePages and DrainRequests so those run on the window's own thread. Closing the window runs
 * the model's close query and then saves the remembered settings and window layout. Controls are
 * connected only after ShowSettings has filled them, so the initial fill writes nothing back.
 */
#include "window/WebServerMain.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCompleter>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStringListModel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <exception>

#include "console/CertificateTrust.h"
#include "console/ConsoleModel.h"
#include "console/PortText.h"
#include "window/AddressBar.h"
#include "window/CertificateDialog.h"
#include "window/CredentialsDialog.h"
#include "window/FolderBrowseDialog.h"
#include "window/LogListModel.h"
#include "window/OptionsDialog.h"
#include "window/RememberedSettings.h"
#include "window/RequestView.h"
#include "window/WebServerAbout.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

QString FromStd(const std::string& text) {
  return QString::fromStdString(text);
}

// Sets the object name and returns the same pointer with its type, so creating, naming and storing
// take one expression.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// A read-only, single-selection list over the given model.
QListView* MakeList(QWidget* parent, const char* name, QAbstractItemModel* rows) {
  auto* list = Named(new QListView(parent), name);
  list->setModel(rows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  // One height for every row, so that a long log lays out without measuring
  // each line.
  list->setUniformItemSizes(true);
  return list;
}

// The port field's change rule on every road into the field (typing,
// pasting, dropping, setting by code): only the port text's characters stay,
// and the cursor stays after the character it followed.
class PortTextValidator : public QValidator {
 public:
  using QValidator::QValidator;

  // Keeps only the characters IsPortTextCharacter accepts and counts how many kept characters
  // stood before the cursor. With x a rejected character, "80x8" with the cursor at 3 becomes
  // "808" with the cursor at 2, right after the 0. The result is always Acceptable, so the field
  // never refuses a change; it only trims it.
  State validate(QString& input, int& pos) const override {
    QString kept;
    int keptPos = 0;
    for (qsizetype i = 0; i < input.size(); ++i) {
      if (!IsPortTextCharacter(input[i].unicode())) continue;
      kept += input[i];
      if (i < pos) ++keptPos;
    }
    input = kept;
    pos = keptPos;
    return Acceptable;
  }
};

// Wraps the content in a frame with no margins; the splitter then holds the frame.
QFrame* MakePanel(QWidget* parent, const char* name, QWidget* content) {
  auto* panel = Named(new QFrame(parent), name);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  return panel;
}

}  // namespace

TfmWebServerMain::TfmWebServerMain(std::unique_ptr<ConsoleModel> model, QWidget* parent)
    : QMainWindow(parent), model_(std::move(model)) {
  setObjectName(QStringLiteral("fmWebServerMain"));
  setWindowIcon(ProductIcon());
  // The log list keeps at most ConsoleLog::MaxEntries lines.
  logLines_ = new LogListModel(ConsoleLog::MaxEntries, this);
  sessionEntries_ = new QStringListModel(this);
  MakeControls();
  ShowSettings();
  ShowModelState();
  ConnectControls();

  // The wake-up can run on another thread, so it only posts a queued call and DrainLog runs later
  // on this window's thread.
  model_->Log().SetWakeUp([this] {
    QMetaObject::invokeMethod(this, &TfmWebServerMain::DrainLog, Qt::QueuedConnection);
  });
  // Anything posted before the wake-up was set.
  DrainLog();
  model_->SetLivePagesWakeUp([this] {
    QMetaObject::invokeMethod(this, &TfmWebServerMain::ShowLivePages, Qt::QueuedConnection);
  });
  // The request view is the window's: while it is open every request is
  // recorded.
  model_->SetCapturing(true);
  model_->Capture().SetWakeUp([this] {
    QMetaObject::invokeMethod(this, &TfmWebServerMain::DrainRequests, Qt::QueuedConnection);
  });
  DrainRequests();

  resize(1080, 640);
  // Centres the window on the available area of its screen; without a screen it keeps the default
  // position.
  if (const QScreen* display = screen())
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                    display->availableGeometry()));
}

// Runs the two teardown steps explicitly, in this order, before the members and base class go.
TfmWebServerMain::~TfmWebServerMain() {
  // Destroying a focused port field takes its focus away, which finishes its
  // edit; by then only the QWidget part of this window is left to answer.
  disconnect(edPort, nullptr, this, nullptr);
  // The model goes first: releasing it stops the server and so joins every
  // thread that could still queue a wake-up at this window.
  model_.reset();
}

void TfmWebServerMain::MakeControls() {
  alGeneral = Named(new QActionGroup(this), "alGeneral");
  // With no exclusion policy, the checkable action toggles freely instead of acting as a radio
  // group.
  alGeneral->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
  acActivate = Named(new QAction(QStringLiteral("Activate"), alGeneral), "acActivate");
  acActivate->setCheckable(true);

  auto* central = new QWidget(this);
  auto* rows = new QVBoxLayout(central);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);

  pnlTop = Named(new QFrame(central), "pnlTop");
  pnlTop->setFrameStyle(QFrame::Panel | QFrame::Raised);
  pnlTop->setMinimumHeight(121);
  auto* top = new QGridLayout(pnlTop);
  top->setContentsMargins(14, 8, 14, 10);
  top->setHorizontalSpacing(6);
  top->setVerticalSpacing(2);

  Label1 = Named(new QLabel(QStringLiteral("Port:"), pnlTop), "Label1");
  edPort = Named(new QLineEdit(pnlTop), "edPort");
  edPort->setValidator(new PortTextValidator(edPort));
  // At least 41 pixels, or the width of six zeros plus 12 pixels in the current font when that is
  // wider.
  edPort->setFixedWidth(
      std::max(41, edPort->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 12));
  cbActive = Named(new QCheckBox(acActivate->text(), pnlTop), "cbActive");
  // The caption stands left of the box.
  cbActive->setLayoutDirection(Qt::RightToLeft);
  cbAuthentication =
      Named(new QCheckBox(QStringLiteral("Require Authentication"), pnlTop), "cbAuthentication");
  btnCredentials =
      Named(new QPushButton(QStringLiteral("Credentials..."), pnlTop), "btnCredentials");
  btnCredentials->setToolTip(
      QStringLiteral("User name and password for browsers, pass phrase of the TLS key"));
  cbManageSessions =
      Named(new QCheckBox(QStringLiteral("Manage User Sessions"), pnlTop), "cbManageSessions");
  cbEnableLog = Named(new QCheckBox(QStringLiteral("Enable Log"), pnlTop), "cbEnableLog");
  cbSSL = Named(new QCheckBox(QStringLiteral("Use SSL"), pnlTop), "cbSSL");
  cbLiveReload =
      Named(new QCheckBox(QStringLiteral("Reload pages on change"), pnlTop), "cbLiveReload");
  cbLiveReload->setToolTip(
      QStringLiteral("Pages shown in a browser reload when their files in the web root change"));
  btnCertificate =
      Named(new QPushButton(QStringLiteral("&Certificate..."), pnlTop), "btnCertificate");
  btnCertificate->setToolTip(
      QStringLiteral("The HTTPS certificate: make one, and trust it in the browsers"));
  btnAbout = Named(new QPushButton(QStringLiteral("About"), pnlTop), "btnAbout");
  btnAbout->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
  btnAbout->setMinimumWidth(75);
  btnOptions = Named(new QPushButton(QStringLiteral("Options..."), pnlTop), "btnOptions");
  btnOptions->setToolTip(QStringLiteral(
      "Single-page apps, cross-origin requests and isolation, folder listings, extra headers"));
  btnOptions->setMinimumWidth(75);
  LabelRoot = Named(new QLabel(QStringLiteral("Root:"), pnlTop), "LabelRoot");
  edRoot = Named(new QLineEdit(pnlTop), "edRoot");
  // The last web roots served, offered as the field is typed in, or all of
  // them from the field's history button.
  recentRoots_ = new QStringListModel(this);
  // The completer reads recentRoots_, which ShowRecentRoots refills; it matches anywhere in a
  // path, ignoring case.
  rootCompleter_ = new QCompleter(recentRoots_, edRoot);
  rootCompleter_->setCaseSensitivity(Qt::CaseInsensitive);
  rootCompleter_->setFilterMode(Qt::MatchContains);
  edRoot->setCompleter(rootCompleter_);
  QAction* showRecent =
      edRoot->addAction(style()->standardIcon(QStyle::SP_ArrowDown), QLineEdit::TrailingPosition);
  // ShowRecentRoots finds this action again by this object name.
  showRecent->setObjectName(QStringLiteral("acRecentRoots"));
  showRecent->setToolTip(QStringLiteral("Web roots served lately"));
  // Hidden until ShowRecentRoots finds at least one remembered root.
  showRecent->setVisible(false);
  connect(showRecent, &QAction::triggered, this, [this] {
    // An empty prefix lets the popup list every remembered root, not only those matching the text
    // in the field.
    rootCompleter_->setCompletionPrefix(QString());
    rootCompleter_->complete();
  });
  btnBrowseFolder = Named(new QToolButton(pnlTop), "btnBrowseFolder");
  btnBrowseFolder->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  btnBrowseFolder->setAutoRaise(true);
  btnBrowseFolder->setToolTip(QStringLiteral("Choose the web root folder"));

  // Columns: the port and root labels, the port field, a gap, the options
  // with the credentials button, the room that grows, the About button.
  top->addWidget(Label1, 0, 0);
  top->addWidget(edPort, 0, 1, Qt::AlignLeft);
  top->addWidget(cbActive, 1, 0, 1, 2, Qt::AlignLeft);
  // Column 2 holds no widget; it is the 14-pixel gap.
  top->setColumnMinimumWidth(2, 14);
  top->addWidget(cbAuthentication, 0, 3);
  top->addWidget(btnCredentials, 0, 4);
  top->addWidget(cbLiveReload, 1, 4);
  top->addWidget(cbManageSessions, 1, 3);
  top->addWidget(cbEnableLog, 2, 3);
  top->addWidget(cbSSL, 3, 3);
  top->addWidget(btnCertificate, 3, 4);
  // Column 5 takes all extra width, which keeps About and Options at the right edge.
  top->setColumnStretch(5, 1);
  top->addWidget(btnAbout, 0, 6, Qt::AlignRight | Qt::AlignTop);
  top->addWidget(btnOptions, 1, 6, 2, 1, Qt::AlignRight | Qt::AlignTop);
  top->setRowMinimumHeight(4, 6);
  top->addWidget(LabelRoot, 5, 0);
  auto* root = new QHBoxLayout;
  root->setSpacing(1);
  root->addWidget(edRoot, 1);
  root->addWidget(btnBrowseFolder);
  // The root field and browse button span columns 1 through 6.
  top->addLayout(root, 5, 1, 1, 6);
  rows->addWidget(pnlTop);

  pnlMain = Named(new QWidget(central), "pnlMain");
  auto* main = new QVBoxLayout(pnlMain);
  main->setContentsMargins(0, 0, 0, 0);
  Splitter2 = Named(new QSplitter(Qt::Horizontal, pnlMain), "Splitter2");
  Splitter2->setHandleWidth(3);
  Splitter2->setChildrenCollapsible(false);
  lbLog = MakeList(Splitter2, "lbLog", logLines_);
  pnlLeft = MakePanel(Splitter2, "pnlLeft", lbLog);
  lbSessionList = MakeList(Splitter2, "lbSessionList", sessionEntries_);
  pnlRight = MakePanel(Splitter2, "pnlRight", lbSessionList);
  Splitter2->addWidget(pnlLeft);
  Splitter2->addWidget(pnlRight);
  // The log keeps its width; the session list takes what the window grows.
  Splitter2->setStretchFactor(0, 0);
  Splitter2->setStretchFactor(1, 1);
  Splitter2->setSizes({225, 189});
  // The log and sessions above, every request below.
  SplitterRequests = Named(new QSplitter(Qt::Vertical, pnlMain), "SplitterRequests");
  SplitterRequests->setHandleWidth(3);
  SplitterRequests->setChildrenCollapsible(false);
  SplitterRequests->addWidget(Splitter2);
  requestView_ = new RequestView(SplitterRequests);
  SplitterRequests->addWidget(requestView_);
  SplitterRequests->setStretchFactor(0, 0);
  SplitterRequests->setStretchFactor(1, 1);
  // Starting heights for the top splitter and the request view; the request view takes any later
  // growth.
  SplitterRequests->setSizes({150, 300});
  main->addWidget(SplitterRequests);
  rows->addWidget(pnlMain, 1);
  setCentralWidget(central);

  StatusBar1 = Named(new QStatusBar(this), "StatusBar1");
  StatusBar1->setMinimumHeight(19);
  setStatusBar(StatusBar1);
  // The address bar stretches across the bar, and the live-page count stays at the right as a
  // permanent widget.
  addressBar_ = new AddressBar(StatusBar1);
  StatusBar1->addWidget(addressBar_, 1);
  lbLivePages = Named(new QLabel(StatusBar1), "lbLivePages");
  StatusBar1->addPermanentWidget(lbLivePages);
}

void TfmWebServerMain::ConnectControls() {
  // triggered runs the toggle; toggled only mirrors the check state into cbActive. Clicking the
  // box goes through TriggerActivate, so both routes run acActivateExecute.
  connect(acActivate, &QAction::triggered, this, &TfmWebServerMain::acActivateExecute);
  connect(acActivate, &QAction::toggled, cbActive, &QCheckBox::setChecked);
  connect(cbActive, &QCheckBox::clicked, this, &TfmWebServerMain::TriggerActivate);

  // Key presses in the port field reach eventFilter before the field handles them.
  edPort->installEventFilter(this);
  connect(edPort, &QLineEdit::textChanged, this, &TfmWebServerMain::edPortChange);
  connect(edPort, &QLineEdit::editingFinished, this, &TfmWebServerMain::edPortExit);
  // Every edit of the root field is written to the settings at once, keystroke by keystroke.
  connect(edRoot, &QLineEdit::textChanged, this, [this](const QString& text) {
    model_->Settings().Write(&ConsoleSettingsData::WebRoot, text.toStdString());
  });
  connect(cbAuthentication, &QCheckBox::toggled, this, [this](bool on) {
    model_->Settings().Write(&ConsoleSettingsData::RequireAuthentication, on);
  });
  connect(cbManageSessions, &QCheckBox::toggled, this,
          [this](bool on) { model_->Settings().Write(&ConsoleSettingsData::ManageSessions, on); });
  connect(cbEnableLog, &QCheckBox::toggled, this,
          [this](bool on) { model_->Settings().Write(&ConsoleSettingsData::EnableLog, on); });
  connect(cbLiveReload, &QCheckBox::toggled, this,
          [this](bool on) { model_->Settings().Write(&ConsoleSettingsData::LiveReload, on); });
  // clicked, not toggled: ShowSettings' setChecked emits no clicked, so only the operator's click
  // changes the SSL setting and the port.
  connect(cbSSL, &QCheckBox::clicked, this, &TfmWebServerMain::cbSSLClick);
  connect(btnAbout, &QPushButton::clicked, this, &TfmWebServerMain::btnAboutClick);
  connect(btnBrowseFolder, &QToolButton::clicked, this, &TfmWebServerMain::btnBrowseFolderClick);
  connect(btnCredentials, &QPushButton::clicked, this, &TfmWebServerMain::btnCredentialsClick);
  connect(btnOptions, &QPushButton::clicked, this, &TfmWebServerMain::btnOptionsClick);
  connect(btnCertificate, &QPushButton::clicked, this, &TfmWebServerMain::btnCertificateClick);
  // Mouse events of a list arrive at its viewport, so the filter goes there.
  lbSessionList->viewport()->installEventFilter(this);
}

void TfmWebServerMain::TriggerActivate() {
  acActivate->trigger();
}

void TfmWebServerMain::acActivateExecute() {
  // The certificate is offered only when switching on, and before the toggle, so a certificate
  // made now can be used by the start that follows. Declining or failing does not stop the toggle.
  if (!model_->Activated()) OfferCertificate();
  model_->ToggleServer();
  ShowModelState();
  DrainLog();
  if (model_->Activated()) {
    std::string base = model_->Addresses().Local;
    if (base.ends_with('/')) base.pop_back();
    requestView_->SetServerBase(FromStd(base));
  }
  // A root is remembered only after a start that left the server active.
  if (remembered_ != nullptr && model_->Activated()) {
    remembered_->AddRecentRoot(FromStd(model_->Settings().Read(&ConsoleSettingsData::WebRoot)));
    ShowRecentRoots();
  }
}

// A null pointer is allowed and turns remembering off. Only a valid saved size and a non-empty
// splitter state are applied, and only Splitter2's state is restored.
void TfmWebServerMain::UseRememberedSettings(RememberedSettings* remembered) {
  remembered_ = remembered;
  if (remembered_ == nullptr) return;
  if (const QSize size = remembered_->WindowSize(); size.isValid()) resize(size);
  if (const QByteArray state = remembered_->SplitterState(); !state.isEmpty())
    Splitter2->restoreState(state);
  ShowRecentRoots();
}

QStringList TfmWebServerMain::OfferedRoots() const {
  return recentRoots_->stringList();
}

void TfmWebServerMain::ShowRecentRoots() {
  // With nothing remembered the list is empty, which also hides the history button.
  const QStringList roots = remembered_ != nullptr ? remembered_->RecentRoots() : QStringList();
  recentRoots_->setStringList(roots);
  for (QAction* action : edRoot->actions())
    if (action->objectName() == QLatin1String("acRecentRoots"))
      action->setVisible(!roots.isEmpty());
}

void TfmWebServerMain::cbSSLClick() {
  // Turning SSL on or off can change the port text in the settings, so the field is refilled from
  // them. Its textChanged then writes the same text back.
  model_->UseSslClick(cbSSL->isChecked());
  edPort->setText(FromStd(model_->Settings().Read(&ConsoleSettingsData::PortText)));
}

void TfmWebServerMain::btnAboutClick() {
  // Made on the stack for each showing and destroyed when exec returns.
  TfrmAboutDlg about(this);
  about.exec();
}

void TfmWebServerMain::btnBrowseFolderClick() {
  FolderBrowseDialog dialog(this, edRoot->text());
  // The field changes only on Accepted. Its textChanged then writes the new root into the
  // settings.
  if (dialog.exec() == QDialog::Accepted) edRoot->setText(dialog.ChosenFolder());
}

void TfmWebServerMain::btnCredentialsClick() {
  TfrmCredentialsDlg credentials(model_->Settings(), this);
  // The settings change only on Accepted; cancelling leaves them untouched.
  if (credentials.exec() == QDialog::Accepted) credentials.ApplyTo(model_->Settings());
}

void TfmWebServerMain::btnOptionsClick() {
  TfrmOptionsDlg options(model_->Settings(), this);
  // As with credentials, the options reach the settings only when the dialog is accepted.
  if (options.exec() == QDialog::Accepted) options.ApplyTo(model_->Settings());
}

void TfmWebServerMain::btnCertificateClick() {
  TfrmCertificateDlg certificate(*model_, UserHomeFolder(), this);
  certificate.exec();
}

void TfmWebServerMain::OfferCertificate() {
  // Asks only when SSL is on and the model reports no certificate.
  if (!model_->Settings().Read(&ConsoleSettingsData::UseSsl) || !model_->CertificateMissing())
    return;
  const QString question =
      QStringLiteral("No certificate in %1. Make a development certificate now?")
          .arg(FromStd(model_->CertFolder()));
  if (QMessageBox::question(this, QStringLiteral("Use SSL"), question) != QMessageBox::Yes) return;
  // A failure is shown as a warning and does not stop the caller, which goes on to toggle the
  // server.
  try {
    model_->MakeCertificate();
  } catch (const std::exception& error) {
    QMessageBox::warning(this, QStringLiteral("Use SSL"),
                         QStringLiteral("Could not make a certificate: ") + FromStd(error.what()));
  }
}

void TfmWebServerMain::lbSessionListDblClick() {
  const QModelIndex selected = lbSessionList->currentIndex();
  // The row must be both current and selected; a current row that was deselected ends nothing. The
  // row's text is passed on as the session id.
  if (!selected.isValid() || !lbSessionList->selectionModel()->isSelected(selected)) return;
  model_->EndSelectedSession(selected.data().toString().toStdString());
  DrainLog();
}

bool TfmWebServerMain::edPortKeyPress(const QKeyEvent& key) const {
  // Only typed characters are filtered; editing keys and shortcuts such as
  // Ctrl+V carry no printable text, and what they paste meets the change
  // filter.
  const QString text = key.text();
  // Returns true only when the key should be swallowed. Keys with no text, and any press with Ctrl
  // or Meta, are left to the field.
  if (text.isEmpty() || (key.modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) return false;
  for (const QChar c : text) {
    // Backspace (character 8) and accepted characters pass. The first printable character that is
    // not accepted swallows the whole press, while rejected non-printable characters are ignored.
    if (c == QChar(8) || IsPortTextCharacter(c.unicode())) continue;
    if (c.isPrint()) return true;
  }
  return false;
}

void TfmWebServerMain::edPortChange() {
  // The validator has kept only the port text's characters by now.
  model_->Settings().Write(&ConsoleSettingsData::PortText, edPort->text().toStdString());
}

void TfmWebServerMain::edPortExit() {
  // Return finishes an edit too, but the field is left only when it has
  // lost the focus.
  if (edPort->hasFocus()) return;
  // Normalised by PortTextOnLeaving. The text is set only when it changed, so an unchanged field
  // fires no textChanged and no settings write.
  const QString kept = FromStd(PortTextOnLeaving(edPort->text().toStdString()));
  if (kept != edPort->text()) edPort->setText(kept);
}

void TfmWebServerMain::DrainLog() {
  const ConsoleLog::DrainResult drained = model_->Log().Drain();
  if (!drained.NewLines.empty()) {
    logLines_->Append(drained.NewLines);
    // Making the last line current scrolls the log to the newest entry.
    lbLog->setCurrentIndex(logLines_->index(logLines_->rowCount() - 1));
  }
  // The session list is rebuilt only when the drain reports a change, which keeps the operator's
  // selection stable otherwise.
  if (drained.SessionEntriesChanged) ShowSessionEntries();
}

void TfmWebServerMain::DrainRequests() {
  // lastRequestId_ marks the newest record already shown. Records come oldest first, so the last
  // one carries the new mark.
  const auto records = model_->Capture().RecordsAfter(lastRequestId_);
  if (records.empty()) return;
  lastRequestId_ = records.back()->Id;
  requestView_->Append(records);
}

void TfmWebServerMain::ShowLivePages() {
  const std::size_t pages = model_->LivePages();
  // Nothing while no page listens, so that the bar stays as it was for
  // those who never turn live reload on.
  lbLivePages->setText(
      pages == 0   ? QString()
      : pages == 1 ? QStringLiteral("1 page connected")
                   : QStringLiteral("%1 pages connected").arg(static_cast<qulonglong>(pages)));
}

void TfmWebServerMain::FormCloseQuery() {
  // After the close query the window title, checkbox and addresses are refreshed, and its log
  // lines are drained.
  model_->CloseQuery();
  ShowModelState();
  DrainLog();
}

void TfmWebServerMain::closeEvent(QCloseEvent* event) {
  // The close query runs before saving, and the close is always accepted.
  FormCloseQuery();
  if (remembered_ != nullptr) {
    remembered_->SaveFrom(model_->Settings());
    remembered_->SaveWindow(size(), Splitter2->saveState());
  }
  event->accept();
}

// Handles two sources: key presses in the port field and double-clicks in the session list's
// viewport. Everything else goes to the base class.
bool TfmWebServerMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edPort) {
    // The validator alone would let a typed letter replace a selection and
    // then drop the letter, deleting the selection; a typed letter must
    // change nothing.
    if (event->type() == QEvent::KeyPress && edPortKeyPress(*static_cast<QKeyEvent*>(event)))
      return true;
  } else if (watched == lbSessionList->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    // The press before it has selected the row under the pointer, if any.
    lbSessionListDblClick();
    // The double-click is consumed here, so the list does not react to it on its own.
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfmWebServerMain::ShowSettings() {
  // Reads one snapshot of the settings and fills every control from it.
  const ConsoleSettingsData settings = model_->Settings().Snapshot();
  edPort->setText(FromStd(settings.PortText));
  edRoot->setText(FromStd(settings.WebRoot));
  cbAuthentication->setChecked(settings.RequireAuthentication);
  cbManageSessions->setChecked(settings.ManageSessions);
  cbEnableLog->setChecked(settings.EnableLog);
  cbSSL->setChecked(settings.UseSsl);
  cbLiveReload->setChecked(settings.LiveReload);
}

void TfmWebServerMain::ShowModelState() {
  setWindowTitle(FromStd(model_->Title()));
  acActivate->setChecked(model_->Activated());
  cbActive->setChecked(model_->Activated());
  // cbSSL, btnCredentials and btnCertificate are not in this list and stay enabled whatever the
  // model says.
  const bool editable = model_->SettingsEditable();
  for (QWidget* control :
       {static_cast<QWidget*>(edPort), static_cast<QWidget*>(edRoot),
        static_cast<QWidget*>(cbAuthentication), static_cast<QWidget*>(cbEnableLog),
        static_cast<QWidget*>(cbManageSessions), static_cast<QWidget*>(cbLiveReload),
        static_cast<QWidget*>(btnOptions)})
    control->setEnabled(editable);
  addressBar_->ShowAddresses(model_->Addresses());
}

void TfmWebServerMain::ShowSessionEntries() {
  // The selection is remembered by its text, not its row, because setStringList resets the list.
  const QModelIndex current = lbSessionList->currentIndex();
  const QString selected = current.isValid() ? current.data().toString() : QString();
  QStringList ids;
  for (const std::string& id : model_->Log().SessionEntries()) ids.append(FromStd(id));
  sessionEntries_->setStringList(ids);
  // Keep the operator's choice across the rebuild, so that a double-click
  // ends the session that was picked.
  if (const qsizetype row = selected.isEmpty() ? -1 : ids.indexOf(selected); row >= 0)
    lbSessionList->setCurrentIndex(sessionEntries_->index(static_cast<int>(row)));
}

}  // namespace cw
