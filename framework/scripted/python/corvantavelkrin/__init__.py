# Root of the scripted component packages. Component folders on the module search path may
# hold their own corvantavelkrin/... trees; extend_path joins them to this one.
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)
