#pragma once

// The options for web developers, kept out of the main window so that it
// stays as simple as it is: a tick for each switch (single-page app
// fallback, cross-origin requests, cross-origin isolation, folder listings)
// and a field of lines for each list (extra headers, allowed hosts, more
// cross-origin origins), and a table of proxy rules (a path prefix, the
// URL its requests go to and the rule's own ticks, a row each) with the
// proxy's ticks for every rule and its time-out.
// Every option is off until set here (or given on the command line). The
// controls are made from the rows in OptionsDialog.cpp; what each one sets
// is its option's row in the option table.

#include <QDialog>
#include <vector>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QSpinBox;
class QTableWidget;

namespace cw {

class ConsoleSettings;
struct OptionRow;

class TfrmOptionsDlg : public QDialog {
  Q_OBJECT

 public:
  // Shows the settings' current values.
  explicit TfrmOptionsDlg(const ConsoleSettings& settings, QWidget* parent = nullptr);

  // Closes only when every line of every field can be used; otherwise each
  // field's first refusal shows under it and the dialog stays.
  void accept() override;
  // Writes what the operator chose into the settings.
  void ApplyTo(ConsoleSettings& settings) const;

 private:
  struct Tick {
    const OptionRow* Row;
    QCheckBox* Box;
  };
  struct Lines {
    const OptionRow* Row;
    QPlainTextEdit* Edit;
    // Shows why a line cannot be used.
    QLabel* Refusal;
  };

  // The rules the table holds, "PREFIX=URL" and the ticked flags' words
  // each; a row with both text cells blank is none. The first refusal, with its row, when one
  // cannot be used.
  std::vector<std::string> ProxyRules(QString& refusal) const;
  // Keeps one blank row at the end, for the next rule.
  void KeepBlankProxyRow();

  std::vector<Tick> ticks_;
  std::vector<Lines> lines_;
  QTableWidget* proxyRules_ = nullptr;
  QLabel* proxyRefusal_ = nullptr;
  QSpinBox* proxyTimeout_ = nullptr;
};

}  // namespace cw
