// operacao_test_support.h - what the tests of the conversation, the process table, the restart
// popup and the service control share: a Qt application (offscreen) when the process has none
// yet, waiting on the GUI thread while its events run, and a scripted dialog stand-in.
#pragma once

#include <QApplication>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "reiniciar_modulo.h"

namespace contest {

// Creates the application when this process has none yet (a global test environment may have).
inline void EnsureQtApp()
{
    if (QCoreApplication::instance() != nullptr) return;
    static int argc = 1;
    static char name[] = "console_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// Runs the GUI thread's events until pred holds or ms pass; returns pred().
inline bool PumpUntil(const std::function<bool()>& pred, int ms = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Answers confirmations from a script ("Sim" when the script is empty) and records every dialog.
class DialogosRoteiro : public DialogosConsole {
public:
    struct Pergunta {
        QString texto;
        QString titulo;
    };
    bool Confirma(const QString& texto, const QString& titulo) override
    {
        perguntas.push_back({texto, titulo});
        // What the GUI thread handles while the question is open (it runs an event loop).
        if (enquantoPergunta) enquantoPergunta();
        if (respostas.empty()) return true;
        const bool r = respostas.front();
        respostas.pop_front();
        return r;
    }
    void Erro(const QString& texto) override { erros.push_back(texto); }

    std::deque<bool> respostas;
    std::function<void()> enquantoPergunta;
    std::vector<Pergunta> perguntas;
    std::vector<QString> erros;
};

}  // namespace contest
