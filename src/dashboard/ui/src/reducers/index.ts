import { combineReducers } from 'redux';
import auth from './auth';
import config from './config';
import me from './me';
import ui from './ui';

export default combineReducers({ ui, auth, config, me });
