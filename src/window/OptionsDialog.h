#pragma once

// The options for web developers, kept out of the main window so that it
// stays as simple as it is: single-page app fallback, cross-origin requests,
// cross-origin isolation, folder listings and extra header lines. Every
// option is off until ticked here (or given on the command line).

#include <QDialog>

class QCheckBox;
class QLabel;
class QPlainTextEdit;

namespace cw {

class ConsoleSettings;

class TfrmOptionsDlg : public QDialog {
  Q_OBJECT

 public:
  // Shows the settings' current values.
  explicit TfrmOptionsDlg(const ConsoleSettings& settings, QWidget* parent = nullptr);

  // Closes only when every header line can be used; otherwise the first
  // refusal shows under the lines and the dialog stays.
  void accept() override;
  // Writes what the operator chose into the settings.
  void ApplyTo(ConsoleSettings& settings) const;

 private:
  QCheckBox* cbSinglePageApp;
  QCheckBox* cbCrossOrigin;
  QCheckBox* cbIsolation;
  QCheckBox* cbListFolders;
  QPlainTextEdit* edHeaders;
  QLabel* lbHeaderError;
};

}  // namespace cw
