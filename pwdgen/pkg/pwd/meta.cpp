#include "pwdgen/pkg/pwd/meta.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <memory>

#include "util/generic/exception.h"

namespace NPwdGen::NPwd {
    namespace {
        // The schema as protoc compiled it (a FileDescriptorSet).
        const unsigned char MetaDescriptorSet[] = {
#include "pwdgen/pkg/pwd/meta.desc.inc"
        };

        // A pool and a message factory of this module alone: unlike the
        // generated pool, nothing here is shared with another copy of the
        // module that the process may have loaded.
        class TMetaSchema {
        public:
            TMetaSchema() {
                google::protobuf::FileDescriptorSet files;
                if (!files.ParseFromArray(MetaDescriptorSet, sizeof(MetaDescriptorSet))) {
                    kthrow kexception() << "the password-metadata schema does not parse";
                }
                for (const google::protobuf::FileDescriptorProto& file : files.file()) {
                    if (!Pool_.BuildFile(file)) {
                        kthrow kexception() << "the password-metadata schema does not build";
                    }
                }
                Descriptor_ = Pool_.FindMessageTypeByName("NPwdGen.NPwd.Meta");
                if (!Descriptor_) {
                    kthrow kexception() << "the password-metadata schema has no Meta";
                }
                Prototype_ = Factory_.GetPrototype(Descriptor_);
                Ts_ = Descriptor_->FindFieldByName("ts");
                NotifyId_ = Descriptor_->FindFieldByName("notify_id");
            }

            bool Parse(TStringBuf bytes, TMeta& meta) const {
                const std::unique_ptr<google::protobuf::Message> message(Prototype_->New());
                if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
                    return false;
                }
                const google::protobuf::Reflection* reflection = message->GetReflection();
                meta.Ts = reflection->GetUInt32(*message, Ts_);
                meta.NotifyId = TString(reflection->GetString(*message, NotifyId_));
                return true;
            }

            const google::protobuf::Descriptor* Descriptor() const noexcept { return Descriptor_; }

        private:
            google::protobuf::DescriptorPool Pool_;
            // Declared after the pool: messages it made go before the pool does.
            google::protobuf::DynamicMessageFactory Factory_{&Pool_};
            const google::protobuf::Descriptor* Descriptor_ = nullptr;
            const google::protobuf::Message* Prototype_ = nullptr;
            const google::protobuf::FieldDescriptor* Ts_ = nullptr;
            const google::protobuf::FieldDescriptor* NotifyId_ = nullptr;
        };

        const TMetaSchema& Schema() {
            static const TMetaSchema schema;
            return schema;
        }

        // The schema is registered at load, as a generated one would be.
        [[gnu::constructor]] void RegisterMetaDescriptor() {
            Schema();
        }
    }  // namespace

    bool ParseMeta(TStringBuf bytes, TMeta& meta) {
        return Schema().Parse(bytes, meta);
    }

    const google::protobuf::Descriptor* MetaDescriptor() {
        return Schema().Descriptor();
    }
}  // namespace NPwdGen::NPwd
