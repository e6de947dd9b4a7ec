#pragma once

// The main window: a view over the console model. It shows the settings,
// the state and the drained log, and forwards the operator's actions to the
// model; starting, stopping, logging and sessions are the model's work.
//
// Worker threads never touch a widget: they post to the model's log sink,
// whose wake-up queues one drain on this window's thread per batch.

#include <QMainWindow>
#include <cstdint>
#include <memory>

class QAction;
class QActionGroup;
class QCheckBox;
class QCompleter;
class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QSplitter;
class QStatusBar;
class QStringListModel;
class QToolButton;

namespace cw {

class AddressBar;
class ConsoleModel;
class RememberedSettings;
class LogListModel;
class RequestView;

class TfmWebServerMain : public QMainWindow {
  Q_OBJECT

 public:
  explicit TfmWebServerMain(std::unique_ptr<ConsoleModel> model, QWidget* parent = nullptr);
  ~TfmWebServerMain() override;
  TfmWebServerMain(const TfmWebServerMain&) = delete;
  TfmWebServerMain& operator=(const TfmWebServerMain&) = delete;

  ConsoleModel& Model() noexcept { return *model_; }

  // The Activate action, as a click on its check box runs it.
  void TriggerActivate();

  // Handlers of the controls.
  void acActivateExecute();
  void cbSSLClick();
  void btnAboutClick();
  void btnBrowseFolderClick();
  void btnCredentialsClick();
  void btnOptionsClick();
  void btnCertificateClick();
  void lbSessionListDblClick();
  void edPortChange();
  void edPortExit();
  // The close query: an active server is stopped; the window then closes in
  // every case.
  void FormCloseQuery();
  // Remembers the settings, the size and the splitter at close, and the
  // web roots served; takes the size, the splitter and the recent roots
  // from it now. Not owned; must outlive the window. Without it the window
  // remembers nothing.
  void UseRememberedSettings(RememberedSettings* remembered);
  // The web roots the folder field offers, newest first.
  QStringList OfferedRoots() const;

  // The status bar's address while active.
  AddressBar& Address() noexcept { return *addressBar_; }
  // Moves what the log sink collected into the two lists.
  void DrainLog();
  // Shows how many pages are connected for live reload.
  void ShowLivePages();
  // Moves the requests captured since the last drain into the request view.
  void DrainRequests();
  RequestView& Requests() noexcept { return *requestView_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void MakeControls();
  void ConnectControls();
  // True when the key must not reach the port field.
  bool edPortKeyPress(const QKeyEvent& key) const;
  void ShowSettings();
  void ShowModelState();
  void ShowSessionEntries();
  void ShowRecentRoots();
  // Before a start with "Use SSL" and no certificate: offers to make one.
  void OfferCertificate();

  std::unique_ptr<ConsoleModel> model_;
  LogListModel* logLines_;
  QStringListModel* sessionEntries_;

  QActionGroup* alGeneral;
  QAction* acActivate;
  QFrame* pnlTop;
  QLabel* Label1;
  QLineEdit* edPort;
  QCheckBox* cbActive;
  QCheckBox* cbAuthentication;
  QPushButton* btnCredentials;
  QCheckBox* cbManageSessions;
  QCheckBox* cbEnableLog;
  QCheckBox* cbSSL;
  QCheckBox* cbLiveReload;
  QPushButton* btnCertificate;
  QPushButton* btnAbout;
  QPushButton* btnOptions;
  QLabel* LabelRoot;
  QLineEdit* edRoot;
  QToolButton* btnBrowseFolder;
  QWidget* pnlMain;
  QFrame* pnlLeft;
  QListView* lbLog;
  QSplitter* Splitter2;
  QSplitter* SplitterRequests;
  RequestView* requestView_;
  std::uint64_t lastRequestId_ = 0;
  QFrame* pnlRight;
  QListView* lbSessionList;
  QStatusBar* StatusBar1;
  QLabel* lbLivePages;
  AddressBar* addressBar_;
  QCompleter* rootCompleter_;
  QStringListModel* recentRoots_;
  RememberedSettings* remembered_ = nullptr;
};

}  // namespace cw
