// A small Windows-style ini document for the console's own settings file (console.ini): sections
// and keys compared ignoring case, lines kept in file order (the saved module order is read in file
// order), Latin-1 on disk, CR LF or LF line ends accepted; a line that begins with "[" is a section
// line (text after its "]" ignored); a line that begins with ';' or '#' is a comment. It is the one
// reader of console.ini: the view mode, the module order and the installation settings
// (ajustes_instalacao.h) all go through it. Saving replaces the file atomically
// (temporary file, flush, rename). Writes refuse values with CR, LF or NUL and keys or sections
// that would change the file's structure. Not thread-safe; the console uses it on the GUI thread.
#pragma once

#include <QString>
#include <QStringList>

namespace mirante {

class ArquivoIni {
public:
    // Reads the file; a missing or unreadable file gives an empty document (and false).
    bool Carrega(const QString& caminho);
    // Writes the whole document over the file; false when it cannot be written, and when the
    // last Carrega met a file it could not read whole (more than 1 MiB, or a read that failed):
    // such a file is left as it is rather than replaced by what little was read.
    bool Salva(const QString& caminho) const;

    QString Le(const QString& secao, const QString& chave, const QString& padrao = QString()) const;
    // The "key=value" lines of the section, in file order (blank and comment lines left out).
    QStringList LinhasSecao(const QString& secao) const;

    // Sets a key (replacing its value, or appending it to the section, or appending the section).
    bool Escreve(const QString& secao, const QString& chave, const QString& valor);
    void ApagaSecao(const QString& secao);

    static bool NomeAceitavel(const QString& nome);
    static bool ValorAceitavel(const QString& valor);

private:
    int InicioSecao(const QString& secao) const;  // index of the "[section]" line, or -1
    int FimSecao(int inicio) const;               // index after the section's last line

    QStringList linhas_;
    bool incompleto_ = false;  // the last Carrega met a file it could not read whole
};

}  // namespace mirante
