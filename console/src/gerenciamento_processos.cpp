// gerenciamento_processos.cpp - the process table and the process manager window.
#include "gerenciamento_processos.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QResizeEvent>
#include <QTableWidget>
#include <QVBoxLayout>

// Installation data of this server: one driver alias, eight auxiliary-process prefixes.
const ApelidoDrvComPar ApelidosDrvCom[1] = {
    {"TcpIpRt", "tcpip-rt"},
};

// AdicionaProcesso compares these prefixes ignoring case and stops at the first match, so their
// order changes nothing. The header repeats the count of 8 in its extern declaration; both must
// change together.
const char* const PrefixosAuxiliares[8] = {
    "Monitor", "Agendador", "Exportador", "Backup", "Replicador", "Coletor", "Sentinela", "Limpeza",
};

namespace {

// Characters 3 to 5 of a 'P' record as a process number: decimal digits, blanks around them
// allowed; false for anything else.
bool LeNumero(const QString& texto, int32_t* out)
{
    // Only outer blanks are dropped: " 7 " gives 7, while "1 2" and "-1" are refused. On false,
    // *out keeps its former value.
    const QString t = texto.trimmed();
    if (t.isEmpty()) return false;
    int32_t v = 0;
    // The three characters that TrataListaProcessos cuts out keep v at 999 or less.
    for (QChar c : t) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        v = v * 10 + (c.unicode() - '0');
    }
    *out = v;
    return true;
}

}  // namespace

// The table only borrows modulos and never deletes it. Null is accepted: processes are then listed
// with CodigoIF -1 and no module is marked.
TabelaProcessos::TabelaProcessos(ModulosDosProcessos* modulos) : modulos_(modulos)
{
    // Room for a full table is taken at once, so push_back does not move the records while a list
    // arrives; clearing keeps this capacity.
    processos_.reserve(kMaxProcessos);
}

void TabelaProcessos::TrataListaProcessos(const QString& registro, const QString& nome, uint8_t flag)
{
    if (registro.isEmpty()) return;
    switch (registro.at(0).unicode()) {
    case 'F':
        // The end handler replaces the default sort instead of adding to it, so a handler that
        // needs sorted names must call Ordena itself, as AtualizaLista does.
        if (fimDaLista_) fimDaLista_();
        else Ordena();
        break;
    case 'I':
        // Only the running list (flag 0) empties the table. The deactivated list is appended to
        // it, so clearing here for flag 1 would lose the running processes.
        if (flag == 0) processos_.clear();
        break;
    case 'P':
        // mid counts from 0, so "P 012" yields "012" and number 12. A record that is too short
        // yields fewer characters or none, and LeNumero refuses an empty text.
        AdicionaProcesso(registro.mid(2, 3), nome, flag);
        break;
    default:
        break;
    }
}

QString TabelaProcessos::ApelidoDrvCom(const QString& driver)
{
    for (const ApelidoDrvComPar& par : ApelidosDrvCom) {
        if (driver == QLatin1String(par.driver)) return QString::fromLatin1(par.processo);
    }
    return QString();
}

// Two names are worked out here: p.Nome, which is shown and sorted, and s, which is looked up in
// the module table. "DrvCom TcpIpRt" keeps its full text in Nome, but s becomes "TcpIpRt" and
// then, through the alias, "tcpip-rt". "Host Abc" becomes "Abc" in both.
bool TabelaProcessos::AdicionaProcesso(const QString& numero, const QString& nome, uint8_t flag)
{
    // Both refusals come before any change, so a false result leaves the table and the modules as
    // they were. The limit counts running and deactivated processes together.
    if (QtdProcessos() >= kMaxProcessos) return false;
    T_PROCESSO p;
    if (!LeNumero(numero, &p.Numero)) return false;
    p.Nome = nome;
    QString s = nome;
    if (s.startsWith(QLatin1String("DrvCom"), Qt::CaseInsensitive)) {
        const qsizetype i = s.indexOf(QLatin1String("DrvCom "));
        if (i >= 0) s.remove(i, 7);
        const QString apelido = ApelidoDrvCom(s);
        // Without an alias, the driver name left after the prefix is itself the name looked up.
        if (!apelido.isEmpty()) s = apelido;
        p.DrvCom = 1;
    } else if (s.startsWith(QLatin1String("Host"), Qt::CaseInsensitive)) {
        const qsizetype i = s.indexOf(QLatin1String("Host "));
        if (i >= 0) s.remove(i, 5);
        p.Nome = s;
        p.DrvCom = 0;
    }
    // This runs on the shortened name and overrides the driver case: "DrvCom Monitor1" ends up as
    // "Monitor1" with DrvCom 0.
    for (const char* prefixo : PrefixosAuxiliares) {
        if (s.startsWith(QLatin1String(prefixo), Qt::CaseInsensitive)) {
            p.Nome = s;
            p.DrvCom = 0;
            break;
        }
    }
    int32_t codigo = -1;
    // The code is set back to -1 on failure, so whatever the lookup may have left in it is not
    // used.
    if (modulos_ == nullptr || !modulos_->NomeParaIFExato(s, &codigo)) codigo = -1;
    p.CodigoIF = codigo;
    p.Ativo = flag == 0 ? 1 : 0;
    processos_.push_back(p);
    if (p.CodigoIF != -1 && modulos_ != nullptr) {
        // Here 2 means deactivated, whereas Ativo uses 0 for it. The record is already in the
        // table at this point, so a search made during this call finds it.
        modulos_->MarcaEstadoDoProcesso(p.CodigoIF, p.DrvCom == 1, flag == 0 ? 1 : 2);
    }
    return true;
}

// Both fields must match, because a module's own process and its driver share one IF code and
// differ only in DrvCom. The result is a 1-based position.
int TabelaProcessos::ProcuraProcessoPorIF(int32_t codigoIF, uint8_t drvCom) const
{
    for (size_t i = 0; i < processos_.size(); ++i) {
        if (processos_[i].CodigoIF == codigoIF && processos_[i].DrvCom == drvCom) return static_cast<int>(i) + 1;
    }
    return -1;
}

// The comparison is exact and case-sensitive, and the first of several equal names wins.
int TabelaProcessos::ProcuraProcessoPorNome(const QString& nome) const
{
    for (size_t i = 0; i < processos_.size(); ++i) {
        if (processos_[i].Nome == nome) return static_cast<int>(i) + 1;
    }
    return -1;
}

bool TabelaProcessos::ProcuraNomeProcessoSemIF(const QString& nomeModulo, QString* processo) const
{
    if (modulos_ == nullptr) return false;
    QString achado;
    // The name goes through a local text, so *processo is untouched when the result is false.
    if (!modulos_->ProcessoSemIF(nomeModulo, &achado)) return false;
    *processo = achado;
    return true;
}

// An exchange sort: each pass brings the smallest remaining name to place i, at most 124,750
// comparisons for 500 records. Equal names may change their relative order: b1, b2, a (with b1 and
// b2 named alike) ends as a, b2, b1.
void TabelaProcessos::Ordena()
{
    const size_t n = processos_.size();
    // Writing i + 1 < n rather than i < n - 1 matters for an empty table, where the unsigned n - 1
    // would wrap round.
    for (size_t i = 0; i + 1 < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (processos_[i].Nome > processos_[j].Nome) std::swap(processos_[i], processos_[j]);
        }
    }
}

const T_PROCESSO* TabelaProcessos::Processo(int posicao) const
{
    if (posicao < 1 || posicao > QtdProcessos()) return nullptr;
    // The pointer leads into the vector: after a sort it may show another process, and after a
    // clear it must not be used.
    return &processos_[static_cast<size_t>(posicao - 1)];
}

// ----- the process manager ------------------------------------------------------------------

FrmGerenciaProcessos::FrmGerenciaProcessos(TabelaProcessos& tabela, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      tabela_(tabela)
{
    setWindowTitle(QStringLiteral("Gerenciamento de Processos"));
    QFont fonte(QStringLiteral("Tahoma"));
    fonte.setPixelSize(11);
    setFont(fonte);
    // The window is still hidden, so Qt holds the resize event back until it is shown; by then the
    // grid that resizeEvent uses exists.
    resize(276, 233);

    StrGridProcessos = new QTableWidget(this);
    StrGridProcessos->setObjectName(QStringLiteral("StrGridProcessos"));
    StrGridProcessos->setColumnCount(1);
    StrGridProcessos->horizontalHeader()->hide();
    StrGridProcessos->verticalHeader()->hide();
    StrGridProcessos->verticalHeader()->setDefaultSectionSize(15);
    StrGridProcessos->setShowGrid(true);
    StrGridProcessos->setSelectionBehavior(QAbstractItemView::SelectRows);
    StrGridProcessos->setSelectionMode(QAbstractItemView::SingleSelection);
    StrGridProcessos->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StrGridProcessos->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StrGridProcessos->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    StrGridProcessos->setToolTip(QStringLiteral("Clique duas vezes no processo para restarta-lo"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(StrGridProcessos);
    connect(StrGridProcessos, &QTableWidget::cellDoubleClicked, this,
            [this](int, int) { StrGridProcessosDblClick(); });

    // From here on the table no longer sorts by itself at an end record. The callback holds this
    // window's pointer, so the window must exist whenever an end record arrives.
    tabela_.DefineFimDaLista([this] { AtualizaLista(); });
}

void FrmGerenciaProcessos::AtualizaLista()
{
    // Sorting comes first because the rows are copied in table order: row 0 shows position 1.
    tabela_.Ordena();
    StrGridProcessos->clearContents();
    const int n = tabela_.QtdProcessos();
    StrGridProcessos->setRowCount(n);
    for (int i = 1; i <= n; ++i) {
        // The grid takes ownership of each item. Processo cannot return null here, since i stays
        // within 1 to n.
        StrGridProcessos->setItem(i - 1, 0, new QTableWidgetItem(tabela_.Processo(i)->Nome));
    }
    StrGridProcessos->setColumnWidth(0, width() - 20);
}

void FrmGerenciaProcessos::StrGridProcessosDblClick()
{
    int posicao = -1;
    const int linha = StrGridProcessos->currentRow();
    if (linha >= 0 && linha < StrGridProcessos->rowCount()) {
        const QTableWidgetItem* item = StrGridProcessos->item(linha, 0);
        // The process is searched by name, not by row: while a new list is arriving, the grid
        // still shows the old one and the table is partly filled and unsorted.
        if (item != nullptr) posicao = tabela_.ProcuraProcessoPorNome(item->text());
    }
    // The request is made even with -1, so the receiver has to handle that value.
    if (pedidoReinicio_) pedidoReinicio_(posicao);
}

void FrmGerenciaProcessos::MostraCentrado(QWidget* form)
{
    if (form != nullptr) {
        const QRect g = form->frameGeometry();
        // Half the window's own size is taken from the form's centre to get the top left corner.
        // Without a form, the window is shown where it is.
        move(g.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
    }
    show();
    raise();
}

void FrmGerenciaProcessos::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    StrGridProcessos->horizontalHeader()->setDefaultSectionSize(StrGridProcessos->width());
}
