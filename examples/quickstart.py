"""The main job of gax_runtime: an example proposal through `execute`."""
import gax_runtime

print(f"gax_runtime {gax_runtime.__version__}, wire protocol {gax_runtime.protocol_version()}")
if not hasattr(gax_runtime, "execute"):
    print("execute is not built yet: this example will run a proposal once it lands.")
