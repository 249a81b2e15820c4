// The single-instance lock.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "nv_test_support.h"
#include "single_instance.h"

using namespace mirante;

TEST(TravaInstanciaUnica, SecondLockInTheSameDirectoryIsRefusedUntilTheFirstEnds)
{
    QTemporaryDir dir;
    QString erro;
    auto primeira = std::make_unique<TravaInstanciaUnica>();
    EXPECT_EQ(primeira->Adquire(dir.path(), &erro), TravaInstanciaUnica::Resultado::Unica);
    TravaInstanciaUnica segunda;
    EXPECT_EQ(segunda.Adquire(dir.path(), &erro), TravaInstanciaUnica::Resultado::JaExiste);
    primeira.reset();
    EXPECT_EQ(segunda.Adquire(dir.path(), &erro), TravaInstanciaUnica::Resultado::Unica);
    EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/6EACD0BF-F3E0-44D9-91E7-47467B5A2B6A.lock")));
}

TEST(TravaInstanciaUnica, MissingDirectoryIsAnError)
{
    QTemporaryDir dir;
    QString erro;
    TravaInstanciaUnica t;
    EXPECT_EQ(t.Adquire(dir.path() + QStringLiteral("/nao/existe"), &erro), TravaInstanciaUnica::Resultado::Erro);
    // The reason names the lock file it could not make.
    EXPECT_TRUE(erro.contains(dir.path() + QStringLiteral("/nao/existe/6EACD0BF-F3E0-44D9-91E7-47467B5A2B6A.lock")))
        << erro.toStdString();
    EXPECT_EQ(t.Adquire(QString(), &erro), TravaInstanciaUnica::Resultado::Erro);
}

// Without a directory for the lock the error says which folder was taken for the installation,
// which tmp/ was looked for and what to do.
TEST(TravaInstanciaUnica, NoDirectoryErrorNamesTheInstallationAndTarvoDir)
{
    QString erro;
    TravaInstanciaUnica t;
    {
        nvtest::ScopedEnv tarvoDir("TARVO_DIR", nullptr);
        const QString acima = QDir::cleanPath(QDir::currentPath() + QStringLiteral("/.."));
        EXPECT_EQ(t.Adquire(QString(), &erro), TravaInstanciaUnica::Resultado::Erro);
        EXPECT_TRUE(erro.contains(QStringLiteral("a pasta %1/tmp não existe, %1 não é uma instalação").arg(acima)))
            << erro.toStdString();
        EXPECT_TRUE(erro.contains(QStringLiteral("defina TARVO_DIR"))) << erro.toStdString();
    }
    nvtest::ScopedEnv tarvoDir("TARVO_DIR", "/srv/instalacao/");
    EXPECT_EQ(t.Adquire(QString(), &erro), TravaInstanciaUnica::Resultado::Erro);
    EXPECT_TRUE(erro.contains(QStringLiteral("a pasta /srv/instalacao/tmp não existe, /srv/instalacao não é uma "
                                             "instalação")))
        << erro.toStdString();
    EXPECT_TRUE(erro.contains(QStringLiteral("TARVO_DIR"))) << erro.toStdString();
}

// The lock lives in the installation's tmp/, and nowhere else: a folder without one gets no lock
// folder, whatever runtime folder the session has.
TEST(TravaInstanciaUnica, LockFileDirectoryFollowsTheInstallation)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("tmp"));
    {
        nvtest::ScopedEnv tarvoDir("TARVO_DIR", dir.path().toLocal8Bit().constData());
        EXPECT_EQ(DiretorioTravaInstancia(), dir.path() + QStringLiteral("/tmp"));
    }
    nvtest::ScopedEnv tarvoDir("TARVO_DIR", (dir.path() + QStringLiteral("/sem")).toLocal8Bit().constData());
    nvtest::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", dir.path().toLocal8Bit().constData());
    EXPECT_EQ(DiretorioTravaInstancia(), QString());
}
