'''A stand-in for systemd's manager object, for python3-dbusmock.

Parameters (JSON):
  log          file that gets one JSON line per manager call: method, args, and
               whether the caller allowed interactive authorization
  states       unit name -> unit file state at the start (absent: systemd knows no such unit file)
  active       unit names that are running at the start
  noInstall    unit names without install rules: enabling leaves them "linked"
  errors       method name -> [error name, message]: that method always fails so
  stateErrors  unit name -> [error name, message]: GetUnitFileState fails so for that unit

Unit file states follow systemd: LinkUnitFiles makes a unit "linked",
EnableUnitFiles makes it "enabled" (linking a path first), DisableUnitFiles
removes every link, so the unit is unknown again.
'''

import json
import os

import dbus

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.zk_log = parameters.get('log')
    mock.zk_states = dict(parameters.get('states', {}))
    mock.zk_active = set(parameters.get('active', []))
    mock.zk_no_install = set(parameters.get('noInstall', []))
    mock.zk_errors = dict(parameters.get('errors', {}))
    mock.zk_state_errors = dict(parameters.get('stateErrors', {}))
    mock.zk_next_job = 1


def _record(mock, method, args, message):
    if mock.zk_log:
        entry = {'method': method, 'args': args,
                 'interactive': bool(message.get_allow_interactive_authorization())}
        with open(mock.zk_log, 'a', encoding='utf-8') as log:
            log.write(json.dumps(entry) + '\n')
    scripted = mock.zk_errors.get(method)
    if scripted:
        raise dbus.exceptions.DBusException(scripted[1], name=scripted[0])


def _no_such_unit_file(name):
    return dbus.exceptions.DBusException(f'Unit file {name} does not exist.',
                                         name='org.freedesktop.systemd1.NoSuchUnit')


def _job(mock):
    path = f'{MAIN_OBJ}/job/{mock.zk_next_job}'
    mock.zk_next_job += 1
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s', message_keyword='message')
def GetUnitFileState(self, name, message=None):
    _record(self, 'GetUnitFileState', [str(name)], message)
    scripted = self.zk_state_errors.get(str(name))
    if scripted:
        raise dbus.exceptions.DBusException(scripted[1], name=scripted[0])
    if str(name) not in self.zk_states:
        raise dbus.exceptions.DBusException('No such file or directory',
                                            name='org.freedesktop.DBus.Error.FileNotFound')
    return self.zk_states[str(name)]


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='a(sss)', message_keyword='message')
def LinkUnitFiles(self, files, runtime, force, message=None):
    _record(self, 'LinkUnitFiles', [[str(f) for f in files], bool(runtime), bool(force)], message)
    changes = []
    for path in files:
        name = os.path.basename(str(path))
        if self.zk_states.get(name) not in (None, 'linked', 'enabled'):
            raise dbus.exceptions.DBusException(f'File /etc/systemd/system/{name} already exists.',
                                                name='org.freedesktop.systemd1.UnitExists')
        self.zk_states.setdefault(name, 'linked')
        changes.append(('symlink', f'/etc/systemd/system/{name}', str(path)))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)', message_keyword='message')
def EnableUnitFiles(self, files, runtime, force, message=None):
    _record(self, 'EnableUnitFiles', [[str(f) for f in files], bool(runtime), bool(force)], message)
    for item in files:
        name = os.path.basename(str(item))
        if name not in self.zk_states:
            if not str(item).startswith('/'):
                raise _no_such_unit_file(name)
            self.zk_states[name] = 'linked'
        if name not in self.zk_no_install:
            self.zk_states[name] = 'enabled'
    return (True, dbus.Array([], signature='(sss)'))


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)', message_keyword='message')
def DisableUnitFiles(self, files, runtime, message=None):
    _record(self, 'DisableUnitFiles', [[str(f) for f in files], bool(runtime)], message)
    for item in files:
        name = os.path.basename(str(item))
        if name not in self.zk_states:
            raise _no_such_unit_file(name)
    for item in files:
        del self.zk_states[os.path.basename(str(item))]
    return dbus.Array([], signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='', message_keyword='message')
def Reload(self, message=None):
    _record(self, 'Reload', [], message)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', message_keyword='message')
def StartUnit(self, name, mode, message=None):
    _record(self, 'StartUnit', [str(name), str(mode)], message)
    if str(name) not in self.zk_states:
        raise dbus.exceptions.DBusException(f'Unit {name} not found.', name='org.freedesktop.systemd1.NoSuchUnit')
    self.zk_active.add(str(name))
    return _job(self)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', message_keyword='message')
def StopUnit(self, name, mode, message=None):
    _record(self, 'StopUnit', [str(name), str(mode)], message)
    if str(name) not in self.zk_active:
        raise dbus.exceptions.DBusException(f'Unit {name} not loaded.', name='org.freedesktop.systemd1.NoSuchUnit')
    self.zk_active.discard(str(name))
    return _job(self)
