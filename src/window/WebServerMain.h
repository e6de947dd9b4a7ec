#pragma once

// The main window: a view over the console model. It shows the settings,
// the state and the drained log, and forwards the operator's actions to the
// model; starting, stopping, logging and sessions are the model's work.
//
// Worker threads never touch a widget: they post to the model's log sink,
// whose wake-up queues one drain on this window's thread per batch.

#include <QMainWindow>
#include <memory>

class QAction;
class QActionGroup;
class QCheckBox;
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

class ConsoleModel;
class LogListModel;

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
  void btnCertificateClick();
  void lbSessionListDblClick();
  void edPortChange();
  void edPortExit();
  // The close query: an active server is stopped; the window then closes in
  // every case.
  void FormCloseQuery();
  // Moves what the log sink collected into the two lists.
  void DrainLog();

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
  QPushButton* btnCertificate;
  QPushButton* btnAbout;
  QLabel* LabelRoot;
  QLineEdit* edRoot;
  QToolButton* btnBrowseFolder;
  QWidget* pnlMain;
  QFrame* pnlLeft;
  QListView* lbLog;
  QSplitter* Splitter2;
  QFrame* pnlRight;
  QListView* lbSessionList;
  QStatusBar* StatusBar1;
};

}  // namespace cw
