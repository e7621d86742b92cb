# Scripted components of the "standard" package. A component folder on the module search path holding
# corvantavelkrin/component/standard/<module>.py adds its modules here.
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)
