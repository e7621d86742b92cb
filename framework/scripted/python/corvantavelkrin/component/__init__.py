# The scripted component framework package: the base classes (base), the package listing
# (system) and the three component packages (standard, extension, custom).
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)
