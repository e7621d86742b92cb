# The classes scripted components build on, and the objects the core hands to them.
#
# A component module defines a class named QuorComponent, decorated with QuorComponentInfo:
#
#     @QuorComponentInfo(name="doubler", uuid="...", inports=1, outports=1,
#                        error_types=[ErrorType("BAD_VALUE", ["value"])], methods=["reset"])
#     class QuorComponent(QuorComponentBase):
#         def main(self, parameter):
#             while not self.wait_stop(1.0):
#                 ...
#
# The core creates the object with QuorComponent.__new__(QuorComponent, api) and then calls
# __init__() without arguments; premain, main and postmain get the parameter (a text, or the
# JSON value when the component takes JSON) and return None for success or an error object.
import functools
import threading


class QuorApiError(Exception):
    """A core error raised into a script: its 32-bit code, the system and database error
    numbers and the error's message."""

    def __init__(self, code, sys_errno, db_errno, message):
        super().__init__(code, sys_errno, db_errno, message)
        self.code = code
        self.sys_errno = sys_errno
        self.db_errno = db_errno
        self.message = message

    def __str__(self):
        return "[0x%08x,%d,%d] %s" % (self.code, self.sys_errno, self.db_errno, self.message)


class ErrorType:
    """One error type of a component type: its name and the names of its parameters. Calling
    it makes an error object of this type."""

    def __init__(self, error_id, param_names=()):
        self._error_id = error_id
        self._param_names = list(param_names)

    def get_error_id(self):
        return self._error_id

    def get_param_names(self):
        return list(self._param_names)

    def __call__(self, *params):
        return ErrorInfo(self, params)


class ErrorInfoBase:
    """Base of the error objects scripts return or report; params is the list of parameter
    values (texts, integers, floats; anything else is reported as its str())."""

    def __init__(self, params=()):
        self.params = list(params)


class ErrorInfo(ErrorInfoBase):
    """An error of one of the component type's error types."""

    def __init__(self, error_type, params=()):
        super().__init__(params)
        self.error_type = error_type


# Added by QuorComponentInfo to the error types of a type with in-ports: values its in-port
# readers passed over in the run, counted by the core.
VALUES_NOT_READ = ErrorType("VALUES_NOT_READ", ["count"])

# The error index of an error that is none of the type's own (an unspecified error).
UNSPECIFIED_ERROR_INDEX = 240


def QuorComponentInfo(name, uuid, tag="", inports=0, outports=0, error_types=None, methods=None):
    """Class decorator that describes a component type through the class attributes the core
    reads."""

    def decorate(cls):
        cls._quor_name = name
        cls._quor_tag = tag
        cls._quor_uuid = uuid
        cls._quor_inports = inports
        cls._quor_outports = outports
        cls._quor_error_types = list(error_types) if error_types is not None else None
        # A type reading its in-ports counts in its status what its readers passed over (values
        # stored behind them, never read), as the native readers' components do: the core puts
        # VALUES_NOT_READ with the run's count there.
        if isinstance(inports, int) and inports > 0:
            types = cls._quor_error_types if cls._quor_error_types is not None else []
            if not any(getattr(t, "get_error_id", lambda: None)() == VALUES_NOT_READ.get_error_id() for t in types):
                cls._quor_error_types = types + [VALUES_NOT_READ]
        cls._quor_methods = list(methods) if methods is not None else []
        return cls

    return decorate


def _begins_run(premain):
    """Wraps a premain so that the stop request of the run before is forgotten first: the
    object lives from one start to the next, and a stop event left set would end the next main
    at once. premain opens every run, and a stop asked for while it runs still counts, since it
    comes after the clearing."""

    @functools.wraps(premain)
    def wrapped(self, parameter):
        self._stop_requested.clear()
        return premain(self, parameter)

    wrapped._quor_begins_run = True
    return wrapped


class QuorComponentBase:
    """What the core calls on a component object, with do-nothing defaults, and the stop
    request as an event that main can wait on. The event belongs to one run: it is cleared
    when the next run's premain begins, also when a component type overrides premain without
    calling this one."""

    def __new__(cls, api):
        obj = super().__new__(cls)
        obj._api = api
        obj._stop_requested = threading.Event()
        return obj

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        own = cls.__dict__.get("premain")
        if callable(own) and not getattr(own, "_quor_begins_run", False):
            cls.premain = _begins_run(own)

    def __init__(self):
        pass

    @_begins_run
    def premain(self, parameter):
        return None

    def main(self, parameter):
        return None

    def postmain(self, parameter):
        return None

    def notify_stop(self):
        """Called on the stopping thread after the stop request is set; override to wake
        anything main waits on besides wait_stop."""

    def wait_stop(self, timeout=None):
        """Waits up to timeout seconds (None: without limit) for a stop request; True once one
        came."""
        return self._stop_requested.wait(timeout)

    def _quor_notify_stop(self):
        self._stop_requested.set()
        self.notify_stop()

    def _get_error_index(self, error):
        error_type = getattr(error, "error_type", None)
        for index, known in enumerate(getattr(type(self), "_quor_error_types", None) or []):
            if known is error_type:
                return index
        return UNSPECIFIED_ERROR_INDEX


class InColumn:
    """One column of an in-port as the component sees it."""

    def __init__(self, source_name, data_name, data_type, array_size, raw, stat_types, output_name):
        self.source_name = source_name
        self.data_name = data_name
        self.data_type = data_type
        self.array_size = array_size
        self.raw = raw
        self.stat_types = stat_types
        self.output_name = output_name


class QuorRecordData:
    """One entry of a read record: a value of one column (or one statistic of it)."""

    def __init__(self, value, in_column, stat_type, size):
        self.value = value
        self.in_column = in_column
        self.stat_type = stat_type
        self.size = size


class QuorRecord:
    """One record of a read chunk and its entries."""

    def __init__(self, record_type, timestamp, data, count):
        self.record_type = record_type
        self.timestamp = timestamp
        self.data = data
        self.count = count


class QuorWindowData:
    """One chunk read from an in-port."""

    def __init__(self, start, end, window_id, records, in_columns, event_id):
        self.start = start
        self.end = end
        self.window_id = window_id
        self.records = records
        self.in_columns = in_columns
        self.event_id = event_id


class QuorCompStatus:
    """A stored status value: the instance status name and its errors."""

    def __init__(self, status, errors):
        self.status = status
        self.errors = errors


class QuorCompError:
    """One error of a stored status value: its error type's name and its parameters."""

    def __init__(self, name, params):
        self.name = name
        self.params = params


class QuorFileDataPath:
    """A file-type value read from a column: the stored file's path; set_metainfo adds the
    rest of the stored reference (size, media type, file name, begin and end)."""

    def __init__(self, path):
        self.path = path
        self.metainfo = {}

    def set_metainfo(self, metainfo):
        self.metainfo = dict(metainfo)
