/*
 * Runs either the daemon probe, which prints its report and ends with 0, or the tray application.
 * Environment variables choose between them and set the data root. In the normal run main()
 * creates the QApplication first, since the constructor's UI executor needs it; the app object
 * then starts the model, builds the tray label on it and queues the agent's registration. The
 * event loop runs until the label's quit callback ends it.
 */
#include "Mirvalo/MirvaloApp.h"

#include <cstdio>

#include <QApplication>

#include <boost/asio/post.hpp>

#include "Mirvalo/LaunchRegistration.h"
#include "Mirvalo/QtUIExecutor.h"
#include "MirvaloProduct/ProductIdentity.h"

namespace mirvalo {

bool MirvaloApp::isDevelopmentMode(const Environment& environment)
{
    return environment.contains("MIRVALO_ROOT");
}

std::string MirvaloApp::dataRoot(const Environment& environment)
{
    if (const auto root = environment.find("MIRVALO_ROOT"); root != environment.end()) return root->second;
    return ProductIdentity::resolve(environment).applicationSupportRoot().string();
}

std::optional<std::string> MirvaloApp::probeReport(const Environment& environment)
{
    if (!environment.contains("MIRVALO_DAEMON_PROBE")) return std::nullopt;
    const std::unique_ptr<LaunchManager> launch = LaunchManager::forEnvironment(environment);
    return DaemonServiceManager::probe(*launch, DaemonServiceManager::reportedBundle()) + "\n";
}

MirvaloApp::MirvaloApp(const Environment& environment, std::unique_ptr<LaunchManager> launch,
    WindowRouter::Factories factories)
    : ui_(QtUIExecutor::make())
    , launch_(std::move(launch))
    , model_(PlatformStateModel::make(ui_))
    , router_(std::move(factories))
{
    model_->start(dataRoot(environment));
    label_ = std::make_unique<TrayLabel>(model_, ui_, router_, [] { QCoreApplication::quit(); });
    if (isDevelopmentMode(environment)) return;
    // The posted work holds its own share of the launch manager, so the manager outlives this
    // object if need be. It runs from the event loop, after the constructor has returned.
    boost::asio::post(ui_, [launch = launch_] { AgentServiceManager::registerIfNeeded(*launch); });
}

MirvaloApp::~MirvaloApp()
{
    // The label goes first: it uses the model and the router, which are still whole here.
    label_.reset();
    model_->stop();
}

void MirvaloApp::show() { label_->show(); }

int MirvaloApp::main(int argc, char** argv)
{
    const Environment environment = ProcessEnvironment::current();
    // Before any Qt object: the probe needs no display.
    if (const auto report = probeReport(environment)) {
        std::fwrite(report->data(), 1, report->size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Mirvalo"));
    QCoreApplication::setApplicationName(QStringLiteral("Mirvalo"));
    // The program lives in the tray, so closing its last window must not end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    MirvaloApp app(environment, LaunchManager::forEnvironment(environment));
    app.show();
    return QApplication::exec();
}

} // namespace mirvalo
