#pragma once

// The secrets the window has no field for: the Basic user name and password
// the server asks browsers for, and the pass phrase of the TLS key. They live
// in the console's settings only while the program runs; nothing here logs
// or stores them.

#include <QDialog>
#include <string>

class QLineEdit;

namespace cw {

class ConsoleSettings;

class TfrmCredentialsDlg : public QDialog {
  Q_OBJECT

 public:
  // Shows the settings' current values.
  explicit TfrmCredentialsDlg(const ConsoleSettings& settings, QWidget* parent = nullptr);

  // Writes what the operator entered into the settings.
  void ApplyTo(ConsoleSettings& settings) const;

 private:
  QLineEdit* edUserName;
  QLineEdit* edPassword;
  QLineEdit* edKeyPassPhrase;
};

}  // namespace cw
