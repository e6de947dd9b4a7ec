#include "window/CredentialsDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "console/ConsoleSettings.h"
#include "window/WindowResources.h"

namespace cw {

namespace {

QLineEdit* MakeField(QWidget* parent, const char* name, const std::string& text, bool masked) {
  auto* field = new QLineEdit(QString::fromStdString(text), parent);
  field->setObjectName(QString::fromLatin1(name));
  if (masked) field->setEchoMode(QLineEdit::Password);
  return field;
}

}  // namespace

TfrmCredentialsDlg::TfrmCredentialsDlg(const ConsoleSettings& settings, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("frmCredentialsDlg"));
  setWindowTitle(QStringLiteral("Credentials"));
  setWindowIcon(ProductIcon());

  const ConsoleSettingsData data = settings.Snapshot();
  edUserName = MakeField(this, "edUserName", data.AuthUserName, false);
  edPassword = MakeField(this, "edPassword", data.AuthPassword, true);
  edKeyPassPhrase = MakeField(this, "edKeyPassPhrase", data.KeyPassPhrase, true);
  edUserName->setMinimumWidth(200);

  auto* fields = new QFormLayout;
  fields->addRow(QStringLiteral("User name:"), edUserName);
  fields->addRow(QStringLiteral("Password:"), edPassword);
  fields->addRow(QStringLiteral("TLS key pass phrase:"), edKeyPassPhrase);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmCredentialsDlg::ApplyTo(ConsoleSettings& settings) const {
  settings.Update([&](ConsoleSettingsData& data) {
    data.AuthUserName = edUserName->text().toStdString();
    data.AuthPassword = edPassword->text().toStdString();
    data.KeyPassPhrase = edKeyPassPhrase->text().toStdString();
  });
}

}  // namespace cw
