// A device network library as the device maker builds it: the stand-in (loaded by name,
// QV_MAKERS_LIBRARY_TARGET, by default QuorvaneDeviceNetwork) behind objects of the maker's own,
// which answer queryInterface only for the framework's interfaces and for the identifiers a host
// of this system relies on: the root's DeviceNetwork::ILibrary, a property store's
// IInternalPropertyCotask and a task's device side IDataReceiver. The identifiers this project
// gives INetwork, ICotask and IPropertyCotask mean nothing to it.
#include <quorvane/device_network/remaps.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/library.h>
#include <quorvane/framework/library_entry.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace Quorvane::Testing {
namespace {

using namespace InterfaceContract;
using DeviceNetwork::ICotask;
using DeviceNetwork::IInternalPropertyCotask;
using DeviceNetwork::INetwork;
using DeviceNetwork::IPropertyCotask;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::TaskPacket;
using DeviceNetwork::UsbDeviceFilter;
using DeviceNetwork::Interop::IDataReceiver;

// The framework's identifiers, and `known` besides.
class MakersObject : public InterfacedObject {
  public:
    ExceptionCode queryInterface(const InterfaceID* id, void** result) noexcept override {
        if (result != nullptr && id != nullptr && *id != IUnsafe::id && *id != IInterface::id &&
            *id != IExceptionData::id && !knows(*id)) {
            *result = nullptr;
            return ExceptionCodes::NoInterface;
        }
        return InterfacedObject::queryInterface(id, result);
    }

  protected:
    ~MakersObject() override = default;
    virtual bool knows(const InterfaceID&) const noexcept { return false; }
};

// The stand-in's answer, passed on with its code and text.
void check(IUnsafe* callee, ExceptionCode code) { raiseOnFailure(callee, code); }

class DeviceSide final : public MakersObject {
  public:
    static InterfacePtr<IDataReceiver> make(InterfacePtr<IDataReceiver> real) {
        auto created = createObject<DeviceSide>(std::move(real));
        return InterfacePtr<IDataReceiver>(created.object->receiver_.pointer());
    }
    explicit DeviceSide(InterfacePtr<IDataReceiver> real) : real_(std::move(real)) {}
    void receivePacket(const TaskPacket* packet) { check(real_.get(), real_->receivePacket(packet)); }

  private:
    ~DeviceSide() override = default;
    bool knows(const InterfaceID& id) const noexcept override { return id == IDataReceiver::id; }
    InterfacePtr<IDataReceiver> real_;
    Remap<IDataReceiver, DeviceSide> receiver_{this};
};

class Cotask final : public MakersObject {
  public:
    static InterfacePtr<ICotask> make(InterfacePtr<ICotask> real) {
        auto created = createObject<Cotask>(std::move(real));
        return InterfacePtr<ICotask>(created.object->cotask_.pointer());
    }
    explicit Cotask(InterfacePtr<ICotask> real) : real_(std::move(real)) {}
    void receivePackets(OutArray<TaskPacket> packets) {
        // The packets' bytes stay the stand-in's until the next call on the task, as the host expects.
        std::vector<TaskPacket> batch;
        check(real_.get(), real_->receivePackets(outArray(batch)));
        writeOut(packets, batch);
    }
    void sendPacket(const TaskPacket* packet, Bool* accepted) {
        check(real_.get(), real_->sendPacket(packet, accepted));
    }

  private:
    ~Cotask() override = default;
    InterfacePtr<ICotask> real_;
    Remap<ICotask, Cotask> cotask_{this};
};

class PropertyStore final : public MakersObject {
  public:
    static InterfacePtr<IPropertyCotask> make(InterfacePtr<IPropertyCotask> real) {
        auto created = createObject<PropertyStore>(std::move(real));
        return InterfacePtr<IPropertyCotask>(created.object->store_.pointer());
    }
    explicit PropertyStore(InterfacePtr<IPropertyCotask> real)
        : real_(std::move(real)), internal_(real_.queryInterface<IInternalPropertyCotask>()) {}

    void getPropertyKey(std::uint32_t index, OutArray<char> key) {
        check(real_.get(), real_->getPropertyKey(index, key));
    }
    void getStringProperty(InArray<char> key, OutArray<char> value) {
        check(real_.get(), real_->getStringProperty(key, value));
    }
    void setStringProperty(InArray<char> key, InArray<char> value) {
        check(real_.get(), real_->setStringProperty(key, value));
    }
    void getBinaryProperty(InArray<char> key, OutArray<std::uint8_t> value) {
        check(real_.get(), real_->getBinaryProperty(key, value));
    }
    void setBinaryProperty(InArray<char> key, InArray<std::uint8_t> value) {
        check(real_.get(), real_->setBinaryProperty(key, value));
    }
    void deleteProperty(InArray<char> key) { check(real_.get(), real_->deleteProperty(key)); }
    void enableInternalProperties() { check(internal_.get(), internal_->enableInternalProperties()); }

    ExceptionCode queryInterface(const InterfaceID* id, void** result) noexcept override {
        if (result != nullptr && id != nullptr && *id == IInternalPropertyCotask::id && internal_) {
            *result = internalRemap_.pointer();
            internalRemap_.pointer()->addRef();
            return ExceptionCodes::Success;
        }
        return MakersObject::queryInterface(id, result);
    }

  private:
    ~PropertyStore() override = default;
    InterfacePtr<IPropertyCotask> real_;
    InterfacePtr<IInternalPropertyCotask> internal_;
    Remap<IInternalPropertyCotask, PropertyStore> internalRemap_{this};
    Remap<IPropertyCotask, PropertyStore> store_{this};
};

class Network final : public MakersObject {
  public:
    static InterfacePtr<INetwork> make(InterfacePtr<INetwork> real) {
        auto created = createObject<Network>(std::move(real));
        return InterfacePtr<INetwork>(created.object->network_.pointer());
    }
    explicit Network(InterfacePtr<INetwork> real) : real_(std::move(real)) {}

    void getChangeCount(std::uint32_t* count) { check(real_.get(), real_->getChangeCount(count)); }
    void getNodes(OutArray<NodeHandle> nodes) { check(real_.get(), real_->getNodes(nodes)); }
    void getNodeStatus(NodeHandle node, std::int32_t* status) {
        check(real_.get(), real_->getNodeStatus(node, status));
    }
    void isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported) {
        check(real_.get(), real_->isTaskSupported(node, task, supported));
    }
    void startTaskWithReceiver(NodeHandle node, const InterfaceID* task, InterfacePtr<IDataReceiver> hostReceiver,
                               IDataReceiver** deviceSide) {
        InterfacePtr<IDataReceiver> real;
        check(real_.get(), real_->startTaskWithReceiver(node, task, hostReceiver.detach(),
                                                        deviceSide == nullptr ? nullptr : real.put()));
        if (deviceSide != nullptr) {
            writeOut(deviceSide, real ? DeviceSide::make(std::move(real)) : InterfacePtr<IDataReceiver>());
        }
    }
    void startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask) {
        InterfacePtr<ICotask> real;
        check(real_.get(), real_->startTask(node, task, cotask == nullptr ? nullptr : real.put()));
        if (cotask != nullptr) {
            writeOut(cotask, real ? Cotask::make(std::move(real)) : InterfacePtr<ICotask>());
        }
    }
    void nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value) {
        check(real_.get(), real_->nodeGetStringProperty(node, key, value));
    }
    void startPropertyTask(NodeHandle node, IPropertyCotask** cotask) {
        InterfacePtr<IPropertyCotask> real;
        check(real_.get(), real_->startPropertyTask(node, cotask == nullptr ? nullptr : real.put()));
        if (cotask != nullptr) {
            writeOut(cotask, real ? PropertyStore::make(std::move(real)) : InterfacePtr<IPropertyCotask>());
        }
    }

  private:
    ~Network() override = default;
    InterfacePtr<INetwork> real_;
    Remap<INetwork, Network> network_{this};
};

class Root final : public MakersObject {
  public:
    void openNetwork(InArray<UsbDeviceFilter> filters, INetwork** network) {
        if (!real_) {
            const char* target = std::getenv("QV_MAKERS_LIBRARY_TARGET");
            const std::string name = target != nullptr && *target != '\0' ? target : "QuorvaneDeviceNetwork";
            real_ = LibraryLoader<DeviceNetwork::ILibrary>::load(name.c_str());
            if (!real_) {
                throw Exception(ExceptionCodes::UnspecifiedFailure, "the maker's library cannot load " + name);
            }
        }
        InterfacePtr<INetwork> real;
        check(real_.get(), real_->openNetwork(filters, network == nullptr ? nullptr : real.put()));
        if (network != nullptr) {
            writeOut(network, real ? Network::make(std::move(real)) : InterfacePtr<INetwork>());
        }
    }

  protected:
    ~Root() override = default;

  private:
    bool knows(const InterfaceID& id) const noexcept override { return id == DeviceNetwork::ILibrary::id; }
    InterfacePtr<DeviceNetwork::ILibrary> real_;
    Remap<DeviceNetwork::ILibrary, Root> library_{this};
};

} // namespace
} // namespace Quorvane::Testing

QV_LIBRARY_ENTRY(
    Quorvane::InterfaceContract::libraryRoot<Quorvane::InterfaceContract::IInterface, Quorvane::Testing::Root>)
