// Console state, console-line analysis, log replay and console.ini (see mirante_console.h).
#include "mirante_console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>

#include <cmath>
#include <initializer_list>

#include "console_log_reader.h"
#include "console_text.h"
#include "ini_file.h"

namespace mirante {

namespace {

const QString kSecaoVisualizacao = QStringLiteral("UltimaExecucao");
const QString kChaveVisualizacao = QStringLiteral("TipoVisualizacao");
const QString kSecaoOrdem = QStringLiteral("OrdemModulos");

// The keyword table: the index selects the effect.
// The keywords of the console lines. A keyword is found by its text (case ignored); the table
// ties each text to its keyword, so the order of the rows means nothing.
struct LinhaPalavra {
    PalavraChave palavra;
    const char* texto;
};
const LinhaPalavra kPalavrasChave[] = {
    {PalavraChave::Modulo, "modulo"},           {PalavraChave::Modulo, "módulo"},
    {PalavraChave::Drvcom, "drvcom"},           {PalavraChave::Host, "host"},
    {PalavraChave::Roteador, "roteador"},       {PalavraChave::Versao, "versao"},
    {PalavraChave::Versao, "versão"},           {PalavraChave::Log, "log"},
    {PalavraChave::Ativado, "ativado"},         {PalavraChave::Ativado, "ativada"},
    {PalavraChave::Assinado, "assinado"},       {PalavraChave::Tarvo, "tarvo"},
    {PalavraChave::TarvoService, "tarvoservice"}, {PalavraChave::Programa, "programa"},
    {PalavraChave::Finalizado, "finalizado"},   {PalavraChave::Reativando, "reativando"},
    {PalavraChave::Reativando, "re-ativando"},  {PalavraChave::Reativando, "desativando"},
    {PalavraChave::Arquivo, "arquivo"},         {PalavraChave::Corretamente, "corretamente"},
    {PalavraChave::TcpIp, "tcp/ip"},            {PalavraChave::TcpIp, "tcpip-rt"},
    {PalavraChave::SemEfeito, "o"},             {PalavraChave::SemEfeito, "-"},
    {PalavraChave::SemEfeito, ""},              {PalavraChave::SemEfeito, "foi"},
    {PalavraChave::SemEfeito, "ativando"},      {PalavraChave::SemEfeito, "com"},
    {PalavraChave::SemEfeito, "esta"},          {PalavraChave::SemEfeito, "está"},
    {PalavraChave::Alerta, "atenção"},          {PalavraChave::Alerta, "atençao"},
    {PalavraChave::Alerta, "atencão"},          {PalavraChave::Alerta, "atencao"},
    {PalavraChave::Erro, "erro"},               {PalavraChave::Nao, "não"},
    {PalavraChave::Nao, "nao"},                 {PalavraChave::Favor, "favor"},
    {PalavraChave::SemEfeito, "este"},          {PalavraChave::Para, "para"},
    {PalavraChave::Executar, "executar"},       {PalavraChave::Enquanto, "enquanto"},
    {PalavraChave::Deve, "deve"},               {PalavraChave::Alerta, "desatualizado"},
    {PalavraChave::Alerta, "desatualizada"},    {PalavraChave::Tratando, "tratando"},
};

PalavraChave ProcuraPalavraChave(const QString& palavra)
{
    for (const LinhaPalavra& l : kPalavrasChave)
        if (IgualSemCaixa(QString::fromUtf8(l.texto), palavra)) return l.palavra;
    return PalavraChave::Nenhuma;
}

const QStringList kDelimitadoresIniciais = {
    QStringLiteral("log"),      QStringLiteral("versao"),   QStringLiteral("versão"),
    QStringLiteral("tratando"), QStringLiteral("atenção"),  QStringLiteral("atençao"),
    QStringLiteral("atencão"),  QStringLiteral("atencao"),  QStringLiteral("atenção:"),
    QStringLiteral("atençao:"), QStringLiteral("atencão:"), QStringLiteral("atencao:"),
    QStringLiteral("empresa"),
};
const QStringList kDelimitadoresModulo = {QStringLiteral("assinado"), QStringLiteral("foi")};
const QStringList kDelimitadoresVersao = {QStringLiteral("ativado"), QStringLiteral("ativada"),
                                          QStringLiteral("deve"), QStringLiteral("interface")};
const QStringList kDelimitadoresVevo = {QStringLiteral("roteador"), QStringLiteral("versao"),
                                        QStringLiteral("versão")};
const QStringList kDelimitadoresVersaoTarvo = {QString(), QStringLiteral("em"), QStringLiteral("Ambiente")};

const char* const kMarcadorInicio = "iniciando tarvo com";

bool ContemSemCaixa(const QString& texto, const QString& parte)
{
    return texto.contains(parte, Qt::CaseInsensitive);
}

void RemoveTodosSemCaixa(QString& texto, const QString& parte)
{
    texto.remove(parte, Qt::CaseInsensitive);
}

// A line of an audit copy: it starts with the time ("hh:mm:ss"), where a console log line starts
// with the date.
bool ComecaComHora(const QString& linha)
{
    return linha.size() >= 8 && QTime::fromString(linha.left(8), QStringLiteral("HH:mm:ss")).isValid();
}

}  // namespace

QString TextoIniModo(uint8_t modo)
{
    switch (modo) {
    case kModoEstendida: return QStringLiteral("Estendida");
    case kModoPadrao: return QStringLiteral("Padrao");
    case kModoSuperCompacta: return QStringLiteral("Super Compacta");
    case kModoUltraCompacta: return QStringLiteral("Ultra Compacta");
    default: return QStringLiteral("Compacta");
    }
}

uint8_t ModoDoTextoIni(const QString& texto)
{
    for (uint8_t m = kModoEstendida; m <= kModoUltraCompacta; ++m)
        if (IgualSemCaixa(texto, TextoIniModo(m))) return m;
    return kModoCompacta;
}

int64_t CarimboDos(const QDateTime& momento)
{
    if (!momento.isValid()) return -1;
    const QDate d = momento.date();
    const QTime t = momento.time();
    if (d.year() < 1980 || d.year() > 2107) return -1;
    return (static_cast<int64_t>(d.year() - 1980) << 25) | (static_cast<int64_t>(d.month()) << 21) |
           (static_cast<int64_t>(d.day()) << 16) | (static_cast<int64_t>(t.hour()) << 11) |
           (static_cast<int64_t>(t.minute()) << 5) | static_cast<int64_t>(t.second() / 2);
}

ConsoleMirante::ConsoleMirante(const TabelasNomes& nomes)
    : Modulos(nomes), nomes_(nomes), relogio_([] { return QDateTime::currentDateTime(); })
{
    Modulos.SetAoAdicionar([this](int m) { visao_->CriaPainelModulo(m); });
}

// ---------------------------------------------------------------------------------------------
// Paths

QString ConsoleMirante::DiretorioCorrente() const
{
    return diretorioCorrente_.isEmpty() ? QDir::currentPath() : diretorioCorrente_;
}

bool ConsoleMirante::RaizDeTarvoDir() const
{
    return diretorioCorrente_.isEmpty() && !qEnvironmentVariableIsEmpty("TARVO_DIR");
}

QString RaizInstalacaoPadrao()
{
    if (!qEnvironmentVariableIsEmpty("TARVO_DIR")) return QDir::cleanPath(QString::fromLocal8Bit(qgetenv("TARVO_DIR")));
    return QDir::cleanPath(QDir::currentPath() + QStringLiteral("/.."));
}

QString ConsoleMirante::RaizInstalacao() const
{
    if (diretorioCorrente_.isEmpty()) return RaizInstalacaoPadrao();
    return QDir::cleanPath(diretorioCorrente_ + QStringLiteral("/.."));
}

QString ConsoleMirante::Caminho(const QString& relativo) const
{
    return QDir::cleanPath(RaizInstalacao() + QLatin1Char('/') + relativo);
}

QString ConsoleMirante::CaminhoConsoleIni() const
{
    if (!DiretorioTrabalho.isEmpty())
        return QDir::cleanPath(DiretorioTrabalho + QStringLiteral("/../config/console.ini"));
    return Caminho(QStringLiteral("config/console.ini"));
}

QString ConsoleMirante::CaminhoConsoleTvo() const
{
    return Caminho(QStringLiteral("etc/Console.tvo"));
}

QString ConsoleMirante::CaminhoAuditoriaDia() const
{
    return Caminho(QStringLiteral("audit/") + Agora().toString(QStringLiteral("MMdd")) +
                   QStringLiteral("0000.Tvo"));
}

QString ConsoleMirante::EscolheArquivoTodasMsgs() const
{
    if (ModoArquivo && !ArquivoModoArquivo.isEmpty()) return ArquivoModoArquivo;
    const QString console = CaminhoConsoleTvo();
    const QString auditoria = CaminhoAuditoriaDia();
    if (!QFileInfo(console).isFile()) return auditoria;
    auto carimbo = [](const QString& caminho) -> int64_t {
        QFile f(caminho);
        if (!f.open(QIODevice::ReadOnly)) return -1;
        return CarimboDos(QFileInfo(caminho).lastModified());
    };
    return carimbo(auditoria) - carimbo(console) >= 5 ? auditoria : console;
}

// ---------------------------------------------------------------------------------------------
// Conversation

void ConsoleMirante::IniciaConversa()
{
    // The saved order is read again below and the display order emptied, so the module table
    // starts empty too (a conversation can follow another without a server-down report).
    FreeConsole();
    MsgsGerais.Limpa();
    MsgsAlerta.Limpa();
    PrimeiraLinhaPendente = true;
    ConsoleMontada = true;
    SentinelaAtiva = false;
    LinhasReproduzidas.Limpa();
    ReadOrdemIniFile();
    ReadVisualizacaoIniFile();
    VersaoServico = QStringLiteral("0.0.0.0");
    QtdLinhasRepetidas = 0;
    ModoArquivo = false;
    ModuloLinhaAnterior = -1;
}

void ConsoleMirante::FreeConsole()
{
    Modulos.Limpa();
    NomesOrdemModulos.clear();
    OrdemExibicao.clear();
    IndicesOrdemIni.clear();
    ModuloLinhaAnterior = -1;
}

// ---------------------------------------------------------------------------------------------
// Console lines

namespace {

// A live line as the analysis reads it: the first " -" (after the stamp) becomes ':' and a second
// one close behind it (a "DRVCOM - name" prefix) goes.
QString PreparaLinha(QString linha)
{
    qsizetype p = linha.indexOf(QLatin1String(" -"));
    if (p >= 0) linha.replace(p, 2, QStringLiteral(":"));
    p = linha.indexOf(QLatin1String(" -"));
    if (p >= 0 && p <= 29) linha.remove(p, 2);
    return linha;
}

}  // namespace

void ConsoleMirante::TrataLinhaConsole(const QString& recebida)
{
    QString linha = MascaraNumerosCartao(recebida.left(kMaxLinhaConsole + 32)).left(kMaxLinhaConsole);
    if (linha.isEmpty()) return;
    linha = PreparaLinha(linha);

    if (PrimeiraLinhaPendente) {
        PrimeiraLinhaPendente = false;
        AnalisaArquivoTvo(linha);
        visao_->MostraConsole();
    }

    bool repetida = false;
    if (QtdLinhasRepetidas < 51) {
        // The replay keeps the lines as the log holds them ("stamp - text"); a live line is
        // compared in its prepared form, so the slots are prepared the same way.
        auto procura = [this](const QString& l) {
            for (const QString& s : LinhasReproduzidas.Slots)
                if (!s.isEmpty() && IgualSemCaixa(PreparaLinha(s), l)) return true;
            return false;
        };
        repetida = procura(linha);
        const qsizetype hora = InicioHoraLinha(linha);
        if (!repetida && linha.size() >= hora + 8) {
            const QTime t = QTime::fromString(linha.mid(hora, 8), QStringLiteral("HH:mm:ss"));
            if (t.isValid()) {
                QString copia = linha;
                copia.replace(hora, 8, t.addSecs(-1).toString(QStringLiteral("HH:mm:ss")));
                repetida = procura(copia);
            }
        }
        if (repetida) ++QtdLinhasRepetidas;
    }
    if (!repetida) AnalisaMensagem(linha);
    visao_->FocaListaModulos();
}

struct ConsoleMirante::EstadoLinha {
    int modulo = -1;
    QStringList delimitadores = kDelimitadoresIniciais;
    bool drvcom = false;
    bool alerta = false;
    bool feito = false;
    bool usuario = false;
    bool soBusca = false;
    bool servico = false;
};

std::pair<QString, int> ConsoleMirante::ObtemStringEntreDelimitadores(const QStringList& palavras, int indice,
                                                                       const QStringList& delimitadores)
{
    const int n = static_cast<int>(palavras.size());
    if (indice < 0 || indice >= n) return {QString(), -1};
    auto junta = [&](int ate) {
        QString t;
        for (int k = indice; k <= ate; ++k) t += palavras[k] + QLatin1Char(' ');
        return TrimUnwantedChars(t);
    };
    for (int j = indice + 1; j < n; ++j) {
        for (const QString& d : delimitadores) {
            if (IgualSemCaixa(palavras[j], d)) {
                const QString texto = junta(j - 1);
                return {texto, texto.isEmpty() ? -1 : j - 1};
            }
        }
    }
    if (!delimitadores.isEmpty() && delimitadores.front().isEmpty()) {
        const QString texto = junta(n - 1);
        return {texto, texto.isEmpty() ? -1 : n - 1};
    }
    return {QString(), -1};
}

void ConsoleMirante::ObtemDataModulo(const QString& carimbo, int modulo, bool drvcom)
{
    if (!Modulos.Valido(modulo)) return;
    const QString texto = TextoDesdeCarimbo(carimbo);
    if (drvcom)
        Modulos[modulo].DesdeDrvCom = texto;
    else
        Modulos[modulo].DesdeModulo = texto;
}

ConsoleMirante::ModuloEncontrado ConsoleMirante::ProcuraModulo(QStringList& palavras, int indice, bool soBusca,
                                                               const QStringList& delimitadores)
{
    ModuloEncontrado r;
    if (indice < 0 || indice >= palavras.size()) return r;
    QString w = TrimUnwantedChars(palavras[indice]);
    RemoveTodosSemCaixa(w, QStringLiteral("C:\\tarvo\\aplic.win\\"));
    const bool formaPrefixo = w.startsWith(QLatin1String("tvo"), Qt::CaseInsensitive) &&
                              !ContemSemCaixa(w, QStringLiteral("tarvo"));
    if (formaPrefixo) {
        RemoveTodosSemCaixa(w, QStringLiteral("tvo_"));
        RemoveTodosSemCaixa(w, QStringLiteral("tvo"));
    }
    const bool formaPrograma = w.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
    if (formaPrograma) {
        RemoveTodosSemCaixa(w, QStringLiteral(".sig.exe"));
        RemoveTodosSemCaixa(w, QStringLiteral("-p.exe"));
        RemoveTodosSemCaixa(w, QStringLiteral(".exe"));
    }
    QString w0 = w;
    int32_t codigo = 0;

    if (formaPrefixo || formaPrograma) {
        const qsizetype p = w.indexOf(QLatin1String("-p"));
        if (p >= 0) w.truncate(p);
        r.ultimo = indice;
        if (nomes_.NomeParaIF(w, false, &codigo)) {
            r.modulo = Modulos.ProcuraModuloPorIF(codigo, soBusca);
        } else if (!formaPrefixo) {
            nomes_.NomeProcessoCanonico(w);
            r.modulo = Modulos.ProcuraModuloPorNome(w, soBusca);
        } else if (nomes_.NomeParaIF(w, true, &codigo)) {
            r.modulo = Modulos.ProcuraModuloPorIF(codigo, soBusca);
        } else {
            nomes_.NomeProcessoCanonico(w);
            r.modulo = Modulos.ProcuraModuloPorNome(w, soBusca);
        }
        return r;
    }

    auto [nome, ultimo] = ObtemStringEntreDelimitadores(palavras, indice, delimitadores);
    if (nome.isEmpty()) {
        r.ultimo = indice;
        if (nomes_.NomeParaIF(w0, false, &codigo)) {
            r.modulo = Modulos.ProcuraModuloPorIF(codigo, soBusca);
        } else if (w0.size() == 8 && nomes_.NomeParaIF(w0, true, &codigo)) {
            r.modulo = Modulos.ProcuraModuloPorIF(codigo, soBusca);
        } else if (nomes_.NomeProcessoCanonico(w0)) {
            r.modulo = Modulos.ProcuraModuloPorNome(w0, soBusca);
        } else {
            r.modulo = Modulos.ProcuraModuloPorNome(w0, true);
        }
        return r;
    }

    r.ultimo = ultimo;
    if (nomes_.NomeParaIF(nome, false, &codigo)) {
        r.modulo = Modulos.ProcuraModuloPorIF(codigo, soBusca);
        return r;
    }
    const QString primeira = nome.section(QLatin1Char(' '), 0, 0);
    if (nome.size() == 8 || primeira.size() == 8) {
        if (nome.size() != 8) nome = primeira;
        if (nomes_.NomeParaIF(nome, true, &codigo))
            r.modulo = Modulos.ProcuraModuloPorIF(codigo, soBusca);
        else if (nomes_.NomeProcessoCanonico(nome))
            r.modulo = Modulos.ProcuraModuloPorNome(nome, soBusca);
        return r;
    }
    if (nomes_.NomeProcessoCanonico(nome)) r.modulo = Modulos.ProcuraModuloPorNome(nome, soBusca);
    return r;
}

void ConsoleMirante::RegraNome(QStringList& palavras, int& i, EstadoLinha& e)
{
    if (e.modulo >= 0) return;
    if (e.drvcom) {
        const QString apelido = visao_->ApelidoDrvCom(TrimUnwantedChars(palavras[i]));
        if (!apelido.isEmpty()) palavras[i] = apelido;
    }
    const ModuloEncontrado r = ProcuraModulo(palavras, i, e.soBusca, e.delimitadores);
    if (r.modulo < 0) {
        e.feito = true;
        return;
    }
    e.modulo = r.modulo;
    if (r.ultimo > i) i = r.ultimo;
    ObtemDataModulo(palavras.isEmpty() ? QString() : palavras[0], e.modulo, e.drvcom);
}

// The words of a console line around the keyword at i, for the keyword's rule.
struct ConsoleMirante::LeitorPalavras {
    QStringList& w;
    int& i;
    int n;
    bool temModulo;
    QString carimbo;  // the line's first word (its time stamp)

    // Word k places after the keyword, cleaned; a missing word is a null text that equals nothing.
    QString W(int k) const { return i + k < n ? TrimUnwantedChars(w[i + k]) : QString(); }
    bool Tem(int k) const { return i + k < n; }
    bool Eq(int k, const char* x) const { return Tem(k) && IgualSemCaixa(W(k), QString::fromUtf8(x)); }
    bool Em(int k, std::initializer_list<const char*> xs) const
    {
        for (const char* x : xs)
            if (Eq(k, x)) return true;
        return false;
    }
    // The word before the keyword, cleaned (empty at the start of the line).
    QString Anterior() const { return i > 0 ? TrimUnwantedChars(w[i - 1]) : QString(); }
};

void ConsoleMirante::DefineEstado(const EstadoLinha& e, uint8_t valor)
{
    if (!Modulos.Valido(e.modulo)) return;
    if (e.drvcom)
        Modulos[e.modulo].EstadoDrvCom = valor;
    else
        Modulos[e.modulo].EstadoModulo = valor;
}

// "roteador Ativo/Inativo", its route (Pri, Sec) and its port after the last ':'.
void ConsoleMirante::PalavraRoteador(LeitorPalavras& l, EstadoLinha& e)
{
    if (!l.Tem(1)) return;
    const QString bruta = l.w[l.i + 1];
    bool casou = false;
    if (bruta.startsWith(QLatin1String("Ativo"), Qt::CaseInsensitive)) {
        if (l.temModulo) Modulos[e.modulo].EstadoDrvCom = kEstadoAtivoRoteador;
        e.feito = casou = true;
    } else if (bruta.startsWith(QLatin1String("Inativo"), Qt::CaseInsensitive)) {
        if (l.temModulo) Modulos[e.modulo].EstadoDrvCom = kEstadoNoAr;
        e.feito = casou = true;
    }
    if (ContemSemCaixa(bruta, QStringLiteral("Pri"))) {
        if (l.temModulo) Modulos[e.modulo].Rota = QStringLiteral(" - Pri");
        e.feito = casou = true;
    } else if (ContemSemCaixa(bruta, QStringLiteral("Sec"))) {
        if (l.temModulo) Modulos[e.modulo].Rota = QStringLiteral(" - Sec");
        e.feito = casou = true;
    }
    const qsizetype doisPontos = bruta.lastIndexOf(QLatin1Char(':'));
    if (doisPontos >= 0) {
        if (l.temModulo) Modulos[e.modulo].PortaDrvCom = bruta.mid(doisPontos + 1);
        casou = true;
    }
    if (!casou) RegraNome(l.w, l.i, e);
}

// "versao <text>": the version of the module (or its DrvCom), else of the server or its service.
void ConsoleMirante::PalavraVersao(LeitorPalavras& l, EstadoLinha& e)
{
    if (!l.temModulo) {
        if (e.modulo >= 0) return;
        auto [texto, ultimo] = ObtemStringEntreDelimitadores(l.w, l.i + 1, kDelimitadoresVersaoTarvo);
        if (texto.isEmpty()) return;
        if (e.servico) {
            VersaoServico = texto;
            e.feito = true;
        } else {
            visao_->MostraVersaoTarvo(QStringLiteral("  ") + texto);
            if (ultimo > l.i) l.i = ultimo;
        }
        return;
    }
    auto [texto, ultimo] = ObtemStringEntreDelimitadores(l.w, l.i + 1, kDelimitadoresVersao);
    if (texto.isEmpty()) return;
    TModulo& mod = Modulos[e.modulo];
    if (e.drvcom) {
        mod.VersaoDrvCom = texto;
    } else {
        mod.VersaoModulo = texto;
        const QString fim = mod.VersaoModulo.right(5);
        if (IgualSemCaixa(fim, QStringLiteral("/500k")) || IgualSemCaixa(fim, QStringLiteral(".500k")))
            mod.TipoLog = QStringLiteral("500k");
    }
    if (ultimo > l.i) l.i = ultimo;
}

// "log por empresa", "log por empresa/vevo".
void ConsoleMirante::PalavraLog(LeitorPalavras& l, EstadoLinha& e)
{
    if (l.Eq(1, "por") && l.Eq(2, "empresa")) {
        if (l.temModulo) Modulos[e.modulo].TipoLog = QStringLiteral("por Empresa");
        e.feito = true;
    } else if (l.Eq(1, "por") && l.Eq(2, "empresa/vevo")) {
        if (l.temModulo && Modulos[e.modulo].TipoLog.isEmpty()) Modulos[e.modulo].TipoLog = QStringLiteral("por Emp/Vevo");
        e.feito = true;
    }
}

// "Interface ativado" at the end of the line, or "ativado corretamente": the module is up.
void ConsoleMirante::PalavraAtivado(LeitorPalavras& l, EstadoLinha& e)
{
    if (!l.Tem(1)) {
        if (IgualSemCaixa(l.Anterior(), QStringLiteral("Interface"))) DefineEstado(e, kEstadoNoAr);
        return;
    }
    if (!l.Eq(1, "corretamente")) return;
    if (l.temModulo) {
        const QString& sentinela = nomes_.NomeModuloSentinela();
        if (!sentinela.isEmpty() && IgualSemCaixa(Modulos[e.modulo].Nome, sentinela)) {
            SentinelaAtiva = true;
            WriteOrdemIniFile();
        }
        ObtemDataModulo(l.carimbo, e.modulo, e.drvcom);
    }
    e.feito = true;
    DefineEstado(e, kEstadoNoAr);
}

// "assinado eletronicamente".
void ConsoleMirante::PalavraAssinado(LeitorPalavras& l, EstadoLinha& e)
{
    if (!l.Eq(1, "eletronicamente")) return;
    e.feito = true;
    if (!l.temModulo) return;
    if (e.drvcom)
        Modulos[e.modulo].AssinadoDrvCom = 1;
    else
        Modulos[e.modulo].AssinadoModulo = 1;
}

// "programa drvcom foi finalizado".
void ConsoleMirante::PalavraPrograma(LeitorPalavras& l, EstadoLinha& e)
{
    if (!l.Tem(3) || !l.temModulo) return;
    e.delimitadores = QStringList{QStringLiteral("foi")};
    e.soBusca = true;
    if (l.Eq(1, "drvcom")) {
        e.drvcom = true;
        if (l.Eq(2, "foi") && l.Eq(3, "finalizado")) e.feito = true;
        l.i += 1;
    }
}

// "finalizado pelo usuario" before the module's name, or a module that ended.
void ConsoleMirante::PalavraFinalizado(LeitorPalavras& l, EstadoLinha& e)
{
    e.soBusca = true;
    if (e.modulo < 0) {
        if (l.Eq(1, "pelo") && l.Em(2, {"usuario", "usuário"})) {
            e.usuario = true;
            if (!e.delimitadores.isEmpty()) e.delimitadores[0] = QString();
            l.i += 2;
        }
    } else if (l.temModulo) {
        e.alerta = true;
        DefineEstado(e, kEstadoFora);
        ObtemDataModulo(l.carimbo, e.modulo, e.drvcom);
    }
}

// "reativando/re-ativando/desativando processo(s) <name>".
void ConsoleMirante::PalavraReativando(LeitorPalavras& l, EstadoLinha& e)
{
    if (!l.Em(1, {"processo", "processos"})) return;
    e.alerta = true;
    if (!l.Tem(2)) return;
    e.delimitadores = QStringList{QString()};
    e.soBusca = true;
    if (l.Eq(2, "drvcom")) e.drvcom = true;
    if (l.i + 2 == l.n - 1) {
        e.modulo = ProcuraModulo(l.w, l.i + 2, false, e.delimitadores).modulo;
        e.feito = true;
    }
    l.i += 2;
}

// "arquivo <module> nao encontrado".
void ConsoleMirante::PalavraArquivo(LeitorPalavras& l, EstadoLinha& e)
{
    if (e.modulo >= 0 || !l.Tem(1)) return;
    e.modulo = ProcuraModulo(l.w, l.i + 1, false, e.delimitadores).modulo;
    if (e.modulo < 0) {
        e.feito = true;
    } else if (l.Em(2, {"nao", "não"}) && l.Eq(3, "encontrado")) {
        Modulos[e.modulo].EstadoModulo = kEstadoFora;
        e.feito = true;
    }
}

// "<version>/ativado corretamente": the module is up; the version before the '/' when none is known.
void ConsoleMirante::PalavraCorretamente(LeitorPalavras& l, EstadoLinha& e)
{
    if (!l.temModulo || l.i == 0) return;
    const QString anterior = l.Anterior();
    if (!anterior.endsWith(QLatin1String("ativado"), Qt::CaseInsensitive) &&
        !anterior.endsWith(QLatin1String("ativada"), Qt::CaseInsensitive))
        return;
    DefineEstado(e, kEstadoNoAr);
    TModulo& mod = Modulos[e.modulo];
    const qsizetype barra = l.w[l.i - 1].lastIndexOf(QLatin1Char('/'));
    if (mod.VersaoModulo.isEmpty() && barra >= 0) mod.VersaoModulo = l.w[l.i - 1].left(barra);
}

// The lines that continue a warning about the module of the line before.
void ConsoleMirante::PalavraContinuacao(PalavraChave k, LeitorPalavras& l, EstadoLinha& e)
{
    if (e.modulo >= 0) return;
    auto doModuloAnterior = [&] {
        if (ModuloLinhaAnterior != -1 && Modulos.Valido(ModuloLinhaAnterior)) e.modulo = ModuloLinhaAnterior;
    };
    switch (k) {
    case PalavraChave::Favor:  // "favor substitui-lo", "favor entrar em contato"
        if (!l.Tem(3)) {
            if (l.Em(1, {"substitui-lo", "substituí-lo"})) e.alerta = e.feito = true;
        } else if (l.Eq(1, "entrar") && l.Eq(2, "em") && l.Eq(3, "contato")) {
            doModuloAnterior();
            e.alerta = e.feito = true;
        }
        break;
    case PalavraChave::Para:  // "para utilizar a versao 9 digitos do"
        if (l.Eq(1, "utilizar") && l.Eq(2, "a") && l.Em(3, {"versão", "versao"}) && l.Eq(4, "9") &&
            l.Em(5, {"dígitos", "digitos"}) && l.Eq(6, "do"))
            l.i += 6;
        break;
    case PalavraChave::Executar:  // "executar o novo configurador para que"
        if (l.Eq(1, "o") && l.Eq(2, "novo") && l.Eq(3, "configurador") && l.Eq(4, "para") && l.Eq(5, "que")) {
            doModuloAnterior();
            e.feito = true;
        }
        break;
    case PalavraChave::Enquanto:  // "enquanto isto nao for feito sera executada"
        if (l.Eq(1, "isto") && l.Em(2, {"não", "nao"}) && l.Eq(3, "for") && l.Eq(4, "feito") &&
            l.Em(5, {"será", "sera"}) && l.Eq(6, "executada")) {
            doModuloAnterior();
            e.feito = true;
        }
        break;
    default:
        break;
    }
}

void ConsoleMirante::AplicaPalavra(QStringList& w, int& i, EstadoLinha& e)
{
    const int n = static_cast<int>(w.size());
    LeitorPalavras l{w, i, n, Modulos.Valido(e.modulo), n > 0 ? w[0] : QString()};

    const PalavraChave k = ProcuraPalavraChave(TrimUnwantedChars(w[i]));
    switch (k) {
    case PalavraChave::Modulo:
    case PalavraChave::Host:
        if (!e.usuario) e.delimitadores = kDelimitadoresModulo;
        break;
    case PalavraChave::Drvcom:
        if (!e.usuario) e.delimitadores = kDelimitadoresModulo;
        e.drvcom = true;
        break;
    case PalavraChave::Roteador: PalavraRoteador(l, e); break;
    case PalavraChave::Versao: PalavraVersao(l, e); break;
    case PalavraChave::Log: PalavraLog(l, e); break;
    case PalavraChave::Ativado: PalavraAtivado(l, e); break;
    case PalavraChave::Assinado: PalavraAssinado(l, e); break;
    case PalavraChave::Tarvo:
        if (l.Eq(1, "ativado")) {
            visao_->MostraDesdeTarvo(TextoDesdeCarimbo(l.carimbo));
            e.feito = true;
        }
        break;
    case PalavraChave::TarvoService: e.servico = true; break;
    case PalavraChave::Programa: PalavraPrograma(l, e); break;
    case PalavraChave::Finalizado: PalavraFinalizado(l, e); break;
    case PalavraChave::Reativando: PalavraReativando(l, e); break;
    case PalavraChave::Arquivo: PalavraArquivo(l, e); break;
    case PalavraChave::Corretamente: PalavraCorretamente(l, e); break;
    case PalavraChave::TcpIp:
        e.delimitadores = kDelimitadoresVevo;
        e.drvcom = true;
        break;
    case PalavraChave::Alerta: e.alerta = true; break;
    case PalavraChave::Erro:  // "erro na ativacao"
        if (l.temModulo && l.Eq(1, "na") && l.Em(2, {"ativação", "ativacao"})) {
            Modulos[e.modulo].EstadoModulo = kEstadoFora;
            e.alerta = e.feito = true;
        }
        break;
    case PalavraChave::Nao:  // "nao sera executado"
        if (l.temModulo && l.Em(1, {"será", "sera"}) && l.Eq(2, "executado")) {
            e.alerta = e.feito = true;
            Modulos[e.modulo].EstadoModulo = kEstadoFora;
        }
        break;
    case PalavraChave::Favor:
    case PalavraChave::Para:
    case PalavraChave::Executar:
    case PalavraChave::Enquanto: PalavraContinuacao(k, l, e); break;
    case PalavraChave::Deve:  // "deve ser substituída"
        if (l.Eq(1, "ser") && l.Eq(2, "substituída")) {
            e.alerta = true;
            i += 2;
        }
        break;
    case PalavraChave::Tratando:  // "tratando log 500k"
        if (l.Eq(1, "log") && l.Eq(2, "500k")) {
            if (l.temModulo) Modulos[e.modulo].TipoLog = QStringLiteral("500k");
            e.feito = true;
        }
        break;
    case PalavraChave::Nenhuma: RegraNome(w, i, e); break;
    case PalavraChave::SemEfeito: break;
    }
}

void ConsoleMirante::AnalisaMensagem(const QString& recebida)
{
    const QString linha = MascaraNumerosCartao(recebida.left(kMaxLinhaConsole + 32)).left(kMaxLinhaConsole);
    UltimaLinhaSemData = LinhaSemData(linha);
    visao_->MostraRelogio(TextoRelogio(Agora()));

    QStringList w;
    Split(QLatin1Char(' '), linha, w);
    const int n = static_cast<int>(w.size());
    EstadoLinha e;
    for (int i = 1; i < n && !e.feito; ++i) {
        AplicaPalavra(w, i, e);
        if (i >= n - 1) e.feito = true;
    }
    if (!Modulos.Valido(e.modulo)) e.modulo = -1;

    ModuloLinhaAnterior = e.modulo;
    visao_->LimpaDestaques();
    if (e.modulo >= 0) {
        TModulo& mod = Modulos[e.modulo];
        AddMsgBuffer(e.drvcom ? mod.MsgsDrvCom : mod.MsgsModulo, linha);
        AddMsgBuffer(mod.MsgsTodas, linha);
        visao_->DestacaLinhaModulo(e.modulo, e.drvcom);
    } else {
        AddMsgBuffer(MsgsGerais, linha);
        visao_->DestacaMsgsGerais();
    }
    if (e.alerta) {
        AddMsgBuffer(MsgsAlerta, linha);
        visao_->DestacaMsgsAlerta();
    }
}

// ---------------------------------------------------------------------------------------------
// Replay of the console log

void ConsoleMirante::AnalisaArquivoTvo(const QString& primeiraLinha)
{
    if (ContemSemCaixa(primeiraLinha, QStringLiteral("Ativação do Tarvo")) ||
        ContemSemCaixa(primeiraLinha, QStringLiteral("Iniciando Tarvo com"))) {
        visao_->MostraConsole();
        return;
    }
    // A console line is never taken for a file name: only file mode names the file to read.
    if (QFileInfo(CaminhoConsoleTvo()).isFile())
        ReproduzArquivo(CaminhoConsoleTvo(), true);
    else if (QFileInfo(CaminhoAuditoriaDia()).isFile())
        ReproduzArquivo(CaminhoAuditoriaDia(), false);
    else
        qWarning("Mirante: console log %s not found, nor the day's copy %s: the modules' state starts from the "
                 "live lines",
                 qUtf8Printable(CaminhoConsoleTvo()), qUtf8Printable(CaminhoAuditoriaDia()));
    visao_->MostraConsole();
}

QDate ConsoleMirante::DataDoArquivoTvo(const QString& arquivo) const
{
    const QDate hoje = Agora().date();
    const QString nome = QFileInfo(arquivo).fileName();
    if (nome.size() != 12 || !nome.endsWith(QLatin1String("0000.tvo"), Qt::CaseInsensitive)) return hoje;
    for (int i = 0; i < 4; ++i)
        if (nome.at(i) < QLatin1Char('0') || nome.at(i) > QLatin1Char('9')) return hoje;
    const int mes = nome.left(2).toInt();
    const int dia = nome.mid(2, 2).toInt();
    // The copy carries no year: the latest one that does not put it after today (four back at
    // most, for 29 February).
    for (int anos = 0; anos < 4; ++anos) {
        const QDate d(hoje.year() - anos, mes, dia);
        if (d.isValid() && d <= hoje) return d;
    }
    return hoje;
}

void ConsoleMirante::AnalisaArquivoEscolhido(const QString& arquivo)
{
    if (QFileInfo(arquivo).isFile())
        ReproduzArquivo(arquivo, true, DataDoArquivoTvo(arquivo));
    else if (QFileInfo(CaminhoConsoleTvo()).isFile())
        ReproduzArquivo(CaminhoConsoleTvo(), true);
    else
        ReproduzArquivo(CaminhoAuditoriaDia(), false);
    visao_->MostraConsole();
}

void ConsoleMirante::ReproduzArquivo(const QString& caminho, bool datado, const QDate& dataLinhasSemData)
{
    QFile f(caminho);
    if (!QFileInfo(caminho).isFile() || !f.open(QIODevice::ReadOnly)) return;
    const qint64 tamanho = f.size();
    visao_->InicioLeituraTvo(tamanho);

    LeitorTvo leitor(f);
    leitor.SetPosicao(tamanho);
    QByteArray bytes;
    for (;;) {
        const bool inicio = leitor.Readback(bytes);
        visao_->AvancaLeituraTvo(bytes.size() + 1);
        if (!bytes.isEmpty() && ContemSemCaixa(QString::fromLatin1(bytes), QString::fromLatin1(kMarcadorInicio)))
            break;
        if (inicio) break;
    }

    const QString prefixoData = Agora().toString(QStringLiteral("dd/MM/yyyy-"));
    const QString prefixoLinhasSemData =
        dataLinhasSemData.isValid() ? dataLinhasSemData.toString(QStringLiteral("dd/MM/yyyy-")) : QString();
    while (!leitor.Readforward(bytes)) {
        visao_->AvancaLeituraTvo(bytes.size() + 1);
        if (bytes.isEmpty()) continue;
        QString linha = MascaraNumerosCartao(QString::fromLatin1(bytes));
        if (!datado)
            linha.prepend(prefixoData);
        else if (!prefixoLinhasSemData.isEmpty() && ComecaComHora(linha))
            linha.prepend(prefixoLinhasSemData);
        AddMsgBuffer(LinhasReproduzidas, linha);
        AnalisaMensagem(linha);
    }
    visao_->FimLeituraTvo();
}

// ---------------------------------------------------------------------------------------------
// console.ini

void ConsoleMirante::ReadVisualizacaoIniFile()
{
    ArquivoIni ini;
    ini.Carrega(CaminhoConsoleIni());
    ModoVisualizacao = ModoDoTextoIni(ini.Le(kSecaoVisualizacao, kChaveVisualizacao));
}

void ConsoleMirante::WriteVisualizacaoIniFile() const
{
    const QString caminho = CaminhoConsoleIni();
    ArquivoIni ini;
    ini.Carrega(caminho);
    if (ini.Escreve(kSecaoVisualizacao, kChaveVisualizacao, TextoIniModo(ModoVisualizacao))) ini.Salva(caminho);
}

void ConsoleMirante::ReadOrdemIniFile()
{
    ArquivoIni ini;
    ini.Carrega(CaminhoConsoleIni());
    NomesOrdemModulos.clear();
    OrdemExibicao.clear();
    IndicesOrdemIni.clear();
    const QStringList linhas = ini.LinhasSecao(kSecaoOrdem);
    for (int i = 0; i < linhas.size(); ++i) {
        const QString& l = linhas[i];
        const qsizetype igual = l.indexOf(QLatin1Char('='));
        if (igual < 0) break;
        bool ok = false;
        const int chave = l.left(igual).trimmed().toInt(&ok);
        if (!ok || chave != i + 1) break;
        NomesOrdemModulos.append(l.mid(igual + 1).trimmed());
    }
}

void ConsoleMirante::WriteOrdemIniFile()
{
    const QString caminho = CaminhoConsoleIni();
    ArquivoIni ini;
    ini.Carrega(caminho);
    ini.ApagaSecao(kSecaoOrdem);
    NomesOrdemModulos.clear();
    IndicesOrdemIni.clear();
    bool gravando = true;
    for (size_t i = 0; i < OrdemExibicao.size(); ++i) {
        const int m = OrdemExibicao[i];
        const QString nome = Modulos.Valido(m) ? Modulos[m].Nome : QString();
        // The reader stops at the first gap, so a name the file cannot hold ends the section.
        if (gravando && !ini.Escreve(kSecaoOrdem, QString::number(i + 1), nome)) gravando = false;
        NomesOrdemModulos.append(nome);
        IndicesOrdemIni.push_back(static_cast<int32_t>(i));
    }
    ini.Salva(caminho);
}

// ---------------------------------------------------------------------------------------------
// Display order

int ConsoleMirante::ModuloNaPosicao(int p) const
{
    if (p < 0 || static_cast<size_t>(p) >= OrdemExibicao.size()) return -1;
    return OrdemExibicao[static_cast<size_t>(p)];
}

void ConsoleMirante::ReordenaModulos(int modulo, int n)
{
    if (!Modulos.Valido(modulo)) return;
    const int tamanho = static_cast<int>(OrdemExibicao.size());
    const int p = Modulos[modulo].Posicao;
    if (p < 0 || p >= tamanho || n < 0 || n >= tamanho) return;
    auto coloca = [&](int q, int k) {
        OrdemExibicao[static_cast<size_t>(q)] = k;
        if (Modulos.Valido(k)) Modulos[k].Posicao = q;
    };
    if (n < p)
        for (int q = p; q > n; --q) coloca(q, OrdemExibicao[static_cast<size_t>(q - 1)]);
    else if (n > p)
        for (int q = p; q < n; ++q) coloca(q, OrdemExibicao[static_cast<size_t>(q + 1)]);
    coloca(n, modulo);
}

void ConsoleMirante::ColocaNaOrdemExibicao(int modulo)
{
    if (!Modulos.Valido(modulo) || Modulos[modulo].Posicao != -1) return;
    const QString& nome = Modulos[modulo].Nome;
    int achado = -1;
    for (int i = 0; i < NomesOrdemModulos.size(); ++i) {
        if (IgualSemCaixa(NomesOrdemModulos[i], nome)) {
            achado = i;
            break;
        }
    }
    if (achado < 0) {
        NomesOrdemModulos.append(nome);
        Modulos[modulo].Posicao = static_cast<int32_t>(OrdemExibicao.size());
        OrdemExibicao.push_back(modulo);
        return;
    }
    IndicesOrdemIni.push_back(0);
    size_t j = IndicesOrdemIni.size() - 1;
    while (j > 0 && IndicesOrdemIni[j - 1] > achado) {
        IndicesOrdemIni[j] = IndicesOrdemIni[j - 1];
        --j;
    }
    IndicesOrdemIni[j] = achado;
    const int p = static_cast<int>(j);
    OrdemExibicao.push_back(0);
    for (int k = 0; k < Modulos.Tamanho(); ++k) {
        if (k == modulo) continue;
        TModulo& mod = Modulos[k];
        if (mod.Posicao >= p) {
            ++mod.Posicao;
            if (static_cast<size_t>(mod.Posicao) < OrdemExibicao.size())
                OrdemExibicao[static_cast<size_t>(mod.Posicao)] = k;
        }
    }
    Modulos[modulo].Posicao = p;
    OrdemExibicao[static_cast<size_t>(p)] = modulo;
}

bool ConsoleMirante::OrdenaPorNome(const std::function<void()>& aposPassada)
{
    const int n = static_cast<int>(OrdemExibicao.size());
    if (Modulos.Tamanho() == 0 || n == 0) return false;
    for (int passada = 0; passada < n; ++passada) {
        for (int i = 0; i + 1 < n; ++i) {
            const int a = OrdemExibicao[static_cast<size_t>(i)];
            const int b = OrdemExibicao[static_cast<size_t>(i + 1)];
            if (!Modulos.Valido(a) || !Modulos.Valido(b)) continue;
            if (QString::compare(Modulos[a].Nome, Modulos[b].Nome, Qt::CaseSensitive) > 0) ReordenaModulos(b, i);
        }
        if (aposPassada) aposPassada();
    }
    return true;
}

}  // namespace mirante
