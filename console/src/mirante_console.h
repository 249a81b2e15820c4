// The console's state and the work that needs no window: the analysis of the server's console lines
// (which module or driver a line speaks of, its state, version, signature, port, route and log kind,
// and the message lists it lands in), the replay of the console log at the first line of each
// conversation and in file mode, the module order and the view mode kept in console.ini, and the
// choice of the file that "Ver Todas as Mensagens da Console" opens.
//
// Everything here runs on the GUI thread: the conversation thread hands each server message over
// synchronously, and the replay runs inside the handling of the first line. The main form draws
// what changes through the `VisaoConsole` interface; tests give a recording one.
//
// The installation's files are "config/console.ini", "etc/Console.tvo" and "audit/mmdd0000.Tvo"
// under the installation's root (RaizInstalacao), in the lower-case folders the modules and
// tarvo_install write (the original names in capitals come from a file system that ignored case):
// the directory TARVO_DIR names when it is set, else the parent of the console's working
// directory (the console started from a folder of the installation, as "../config/console.ini"). console.ini is taken beside `DiretorioTrabalho`
// once file mode has recorded it.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "message_buffers.h"
#include "module_table.h"
#include "name_tables.h"

namespace mirante {

// View modes of the module panels.
enum : uint8_t {
    kModoEstendida = 0,
    kModoPadrao = 1,
    kModoCompacta = 2,
    kModoSuperCompacta = 3,
    kModoUltraCompacta = 4,
};

// The ini text of a mode ("Compacta" for any unexpected value) and the mode of an ini text
// (compared ignoring case; anything else gives Compacta).
QString TextoIniModo(uint8_t modo);
uint8_t ModoDoTextoIni(const QString& texto);

// Packed DOS date-time value (two-second resolution) of a local time; -1 before 1980 or invalid.
int64_t CarimboDos(const QDateTime& momento);

// What the analysis and the replay ask of the screen. Every call comes on the GUI thread.
class VisaoConsole {
public:
    virtual ~VisaoConsole() = default;
    virtual void CriaPainelModulo(int /*modulo*/) {}
    virtual void MostraVersaoTarvo(const QString& /*campo*/) {}
    virtual void MostraDesdeTarvo(const QString& /*texto*/) {}
    virtual void MostraRelogio(const QString& /*texto*/) {}
    virtual void LimpaDestaques() {}
    virtual void DestacaLinhaModulo(int /*modulo*/, bool /*drvcom*/) {}
    virtual void DestacaMsgsGerais() {}
    virtual void DestacaMsgsAlerta() {}
    virtual void FocaListaModulos() {}
    virtual QString ApelidoDrvCom(const QString& /*nome*/) { return QString(); }
    // Replay of the console log.
    virtual void InicioLeituraTvo(qint64 /*tamanho*/) {}
    virtual void AvancaLeituraTvo(qint64 /*passo*/) {}
    virtual void FimLeituraTvo() {}
    virtual void MostraConsole() {}
};

// The keywords of the console lines that the line analysis acts on (one rule each); Nenhuma is a
// word that is no keyword (it may name a module), SemEfeito a keyword with no rule of its own.
enum class PalavraChave {
    Nenhuma, SemEfeito, Modulo, Drvcom, Host, Roteador, Versao, Log, Ativado, Assinado, Tarvo,
    TarvoService, Programa, Finalizado, Reativando, Arquivo, Corretamente, TcpIp, Alerta, Erro, Nao,
    Favor, Para, Executar, Enquanto, Deve, Tratando,
};

// The installation's root of this process: TARVO_DIR when set and not empty, else the parent of
// the working directory (the console started from a folder of the installation, its aplic/).
QString RaizInstalacaoPadrao();

class ConsoleMirante {
public:
    explicit ConsoleMirante(const TabelasNomes& nomes);

    void SetVisao(VisaoConsole* visao) { visao_ = visao ? visao : &semVisao_; }
    void SetRelogio(std::function<QDateTime()> relogio) { relogio_ = std::move(relogio); }
    // Tests give a scratch directory; by default the process's working directory is used.
    void SetDiretorioCorrente(const QString& dir) { diretorioCorrente_ = dir; }
    QString DiretorioCorrente() const;
    // The installation's root: the parent of a directory given by SetDiretorioCorrente; else
    // TARVO_DIR when set and not empty; else the parent of the process's working directory.
    QString RaizInstalacao() const;
    // Whether the root comes from TARVO_DIR (for messages that say how to change it).
    bool RaizDeTarvoDir() const;
    QDateTime Agora() const { return relogio_(); }
    const TabelasNomes& Nomes() const { return nomes_; }

    // Paths.
    QString CaminhoConsoleIni() const;
    QString CaminhoConsoleTvo() const;
    QString CaminhoAuditoriaDia() const;
    // The file "Ver Todas as Mensagens da Console" opens.
    QString EscolheArquivoTodasMsgs() const;

    // A conversation begins: message lists emptied, replay armed, order and view mode read again.
    // A console still standing from an earlier conversation is torn down first.
    void IniciaConversa();
    // Empties the module table and the display order (panels are the form's).
    void FreeConsole();

    // Console lines.
    void TrataLinhaConsole(const QString& linha);
    void AnalisaMensagem(const QString& linha);
    struct ModuloEncontrado {
        int modulo = -1;
        int ultimo = -1;  // index of the last word of the name
    };
    ModuloEncontrado ProcuraModulo(QStringList& palavras, int indice, bool soBusca, const QStringList& delimitadores);
    static std::pair<QString, int> ObtemStringEntreDelimitadores(const QStringList& palavras, int indice,
                                                                 const QStringList& delimitadores);
    void ObtemDataModulo(const QString& carimbo, int modulo, bool drvcom);

    // Replay. `primeiraLinha` is the first console line of a conversation (never taken for a file
    // name); `arquivo` the file chosen in file mode. The chosen file may be a day's audit copy,
    // whose lines start with the time: such a line gets the copy's date (DataDoArquivoTvo).
    void AnalisaArquivoTvo(const QString& primeiraLinha);
    void AnalisaArquivoEscolhido(const QString& arquivo);
    // The date of an audit copy named "mmdd0000.Tvo" (any case), in the latest year that does not
    // put it after today; today for any other name.
    QDate DataDoArquivoTvo(const QString& arquivo) const;

    // console.ini.
    void ReadVisualizacaoIniFile();
    void WriteVisualizacaoIniFile() const;
    void ReadOrdemIniFile();
    void WriteOrdemIniFile();

    // Display order.
    void ReordenaModulos(int modulo, int novaPosicao);  // the data part; the form redraws
    void ColocaNaOrdemExibicao(int modulo);             // placement of a new module
    // Bubble sort by name (ordinal); `aposPassada` runs after each pass. False without modules.
    bool OrdenaPorNome(const std::function<void()>& aposPassada = {});
    int ModuloNaPosicao(int p) const;

    // State (GUI thread only).
    TabelaModulos Modulos;
    BufferMensagens<100> MsgsGerais;
    BufferMensagens<100> MsgsAlerta;
    BufferMensagens<51> LinhasReproduzidas;
    bool PrimeiraLinhaPendente = false;
    bool ConsoleMontada = false;
    bool SentinelaAtiva = false;
    bool ModoArquivo = false;
    int QtdLinhasRepetidas = 0;
    int ModuloLinhaAnterior = -1;
    QString UltimaLinhaSemData;
    QString VersaoServico = QStringLiteral("0.0.0.0");
    QString DiretorioTrabalho;
    QString ArquivoModoArquivo;  // the file on display in file mode
    uint8_t ModoVisualizacao = kModoCompacta;
    std::vector<int32_t> OrdemExibicao;
    std::vector<int32_t> IndicesOrdemIni;
    QStringList NomesOrdemModulos;

private:
    struct EstadoLinha;
    struct LeitorPalavras;
    void AplicaPalavra(QStringList& palavras, int& i, EstadoLinha& e);
    // The rules of the keywords, one step each.
    void DefineEstado(const EstadoLinha& e, uint8_t valor);
    void PalavraRoteador(LeitorPalavras& l, EstadoLinha& e);
    void PalavraVersao(LeitorPalavras& l, EstadoLinha& e);
    void PalavraLog(LeitorPalavras& l, EstadoLinha& e);
    void PalavraAtivado(LeitorPalavras& l, EstadoLinha& e);
    void PalavraAssinado(LeitorPalavras& l, EstadoLinha& e);
    void PalavraPrograma(LeitorPalavras& l, EstadoLinha& e);
    void PalavraFinalizado(LeitorPalavras& l, EstadoLinha& e);
    void PalavraReativando(LeitorPalavras& l, EstadoLinha& e);
    void PalavraArquivo(LeitorPalavras& l, EstadoLinha& e);
    void PalavraCorretamente(LeitorPalavras& l, EstadoLinha& e);
    void PalavraContinuacao(PalavraChave k, LeitorPalavras& l, EstadoLinha& e);
    void RegraNome(QStringList& palavras, int& i, EstadoLinha& e);
    // datado false: every line gets today's date; true: only the lines that start with the time
    // get dataLinhasSemData, when it is valid.
    void ReproduzArquivo(const QString& arquivo, bool datado, const QDate& dataLinhasSemData = QDate());
    // A path inside the installation's root.
    QString Caminho(const QString& relativo) const;

    const TabelasNomes& nomes_;
    VisaoConsole semVisao_;
    VisaoConsole* visao_ = &semVisao_;
    std::function<QDateTime()> relogio_;
    QString diretorioCorrente_;
};

}  // namespace mirante
