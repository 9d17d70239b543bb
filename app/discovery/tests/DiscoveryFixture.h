#pragma once

// A scripted DNS-SD network with two interfaces, and a recorder of a family service's signals.

#include "discovery/WirelessService.h"

#include <dnssd/ScriptedNetwork.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <memory>

namespace discovery_test {

// Interface 1: 192.0.2.10/24, interface 2: 198.51.100.10/24.
constexpr uint32_t c_If1 = 1;
constexpr uint32_t c_If2 = 2;

QCoreApplication& App();

// Runs the event loop until nothing is left to do (bounded).
void Settle();

class Recorder : public QObject
{
public:
    explicit Recorder(wireless::BaseService& service);

    // "+name", "~name" or "-name", in order
    QStringList m_Events;
    QMap<QString, bonjour_v2::SBaseServiceDataP> m_Records;
    QList<cameraman::EServiceType> m_Types;
};

class ScriptedDiscovery : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A camera of the family on an interface; its host has an address on that interface's subnet.
    dnssd::CScriptedNetwork::SService Camera(const std::string& name, const std::string& type,
                                             std::vector<std::string> txt, uint32_t ifIndex = c_If1);

    std::unique_ptr<dnssd::CScriptedNetwork> m_Net;
};

} // namespace discovery_test
