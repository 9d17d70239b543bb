#pragma once

#include "discovery/BonjourBrowser.h"
#include "discovery/ServiceData.h"

#include <QObject>
#include <QString>

namespace wireless {

// Watches the network cameras of one family: browses the family's service type, parses each
// announcement into the camera's record and reports cameras added, updated and removed.
class BaseService : public QObject
{
    Q_OBJECT
public:
    BaseService(const QString& serviceType, cameraman::EServiceType type, QObject* parent = nullptr);

    virtual void UpdateTxtRecord(bonjour_v2::SBaseServiceDataP service) = 0;

    void Start();
    void Stop();

    const QString& ServiceType() const { return m_ServiceType; }
    cameraman::EServiceType Family() const { return m_Type; }
    bonjour_v2::CBonjourBrowser& Browser() { return m_Browser; }

signals:
    void ServiceAdded(QString name, cameraman::EServiceType type, bonjour_v2::SBaseServiceDataP service);
    void ServiceUpdated(QString name, cameraman::EServiceType type, bonjour_v2::SBaseServiceDataP service);
    void ServiceRemoved(QString name, cameraman::EServiceType type);

private slots:
    void OnBonjourServiceAdded(QString name, QString custom_name);
    void OnBonjourServiceUpdated(QString name);
    void OnBonjourServiceRemoved(QString name);

private:
    bonjour_v2::CBonjourBrowser m_Browser;
    QString m_ServiceType;
    cameraman::EServiceType m_Type;
};

class CWirelessPyxaService : public BaseService
{
    Q_OBJECT
public:
    explicit CWirelessPyxaService(QObject* parent = nullptr);
    void UpdateTxtRecord(bonjour_v2::SBaseServiceDataP service) override;
};

class CWirelessTallysetService : public BaseService
{
    Q_OBJECT
public:
    explicit CWirelessTallysetService(QObject* parent = nullptr);
    void UpdateTxtRecord(bonjour_v2::SBaseServiceDataP service) override;
};

class CWirelessOstrekService : public BaseService
{
    Q_OBJECT
public:
    explicit CWirelessOstrekService(QObject* parent = nullptr);
    void UpdateTxtRecord(bonjour_v2::SBaseServiceDataP service) override;
};

// Service type of a family ("_zr-cameraman._tcp", ...).
QString ServiceTypeOf(cameraman::EServiceType type);

// Status text of what the camera is busy with ("Ready" when nothing).
QString GetActivityText(const bonjour_v2::SBaseServiceDataP& service);
// The question asked before a connection interrupts the camera's activity.
QString GetInterruptionText(const bonjour_v2::SBaseServiceDataP& service);

} // namespace wireless
